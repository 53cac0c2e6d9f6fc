# An answer that comes after the wait ended is not handed to the next request.
config timeout 300
open 0
gw answer-delay 600
request -2 R|1|1|2001||X|CUST001
gw answer-delay 0
wait 500
request 0 R|2|2|2001||X|CUST001
reply-is A|2|2|2001|Y|OK
