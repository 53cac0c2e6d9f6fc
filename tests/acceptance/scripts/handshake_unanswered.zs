# A connection that is accepted but never answered fails the handshake; the next attempt logs in.
config timeout 1000
open 0
gw ignore 1500
gw drop
status 6 5000
gw logins 2
status 5 15000
request 0 R|9|2|2001||X|CUST001
reply-is A|9|2|2001|Y|OK
