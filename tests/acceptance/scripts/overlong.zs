# A header announcing more than a frame may hold ends the link; a re-login follows.
open 0
gw overlong
gw logins 2
status 5 15000
request 0 R|6|8|2001||X|CUST001
reply-is A|6|8|2001|Y|OK
