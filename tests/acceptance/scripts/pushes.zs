# Pushed packets are queued in order, with empty fields as blanks and the function raised by 1000.
open 0
gw push B|||12345|hello
fetch 0
push-is B| | |13345|hello
gw push-numbered 3
fetch 0
push-starts B| | |13345|1|push
fetch 0
push-starts B| | |13345|2|push
fetch 0
push-starts B| | |13345|3|push
fetch -2 200
