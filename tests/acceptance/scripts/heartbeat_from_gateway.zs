# A gateway heartbeat is answered with its own seq, and requests go on.
open 0
gw heartbeat
gw heartbeat-replies 1
request 0 R|3|3|2001||X|CUST001
reply-is A|3|3|2001|Y|OK
gw no-violations
