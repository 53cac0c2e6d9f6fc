# The first server is down and the second fails the handshake: the open logs in on the third.
servers 3
gw1 down
gw2 handshake-length 65
open 0
gw2 connections-exactly 1
gw3 logins 1
request 0 R|10|2|2001||X|CUST001
reply-is A|10|2|2001|Y|OK
