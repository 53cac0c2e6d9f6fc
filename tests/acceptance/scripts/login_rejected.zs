# A login answered N still opens: the host judges the answer.
gw login reject
open 0
status 5
login-answer-has |N|
