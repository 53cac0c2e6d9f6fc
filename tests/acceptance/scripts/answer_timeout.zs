# No answer: the wait ends with the time-out and the link stays up.
config timeout 300
open 0
gw answer-mode never
request -2 R|1|1|2001||X|CUST001
status 5
gw answer-mode normal
request 0 R|2|2|2001||X|CUST001
reply-is A|2|2|2001|Y|OK
