# The gateway refuses connections for a while: re-login attempts go on until one is accepted.
open 0
gw refuse 4000
gw drop
status 6 5000
status-stays 6 1500
gw logins 2
status 5 15000
request 0 R|9|1|2001||X|CUST001
reply-is A|9|1|2001|Y|OK
