# The first server is down: the open logs in on the second.
servers 2
gw1 down
open 0
gw2 logins 1
request 0 R|10|1|2001||X|CUST001
reply-is A|10|1|2001|Y|OK
