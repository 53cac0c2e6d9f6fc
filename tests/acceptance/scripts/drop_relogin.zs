# An abrupt close by the gateway: status 6, then a re-login by itself.
open 0
gw drop
status 6 5000
gw logins 2
status 5 15000
request 0 R|5|5|2001||X|CUST001
reply-is A|5|5|2001|Y|OK
gw no-violations
