# After a link loss the re-login moves on to the next server when the first refuses.
servers 2
open 0
gw1 logins 1
gw1 refuse
gw1 drop
gw2 logins 1
status 5 15000
request 0 R|10|3|2001||X|CUST001
reply-is A|10|3|2001|Y|OK
