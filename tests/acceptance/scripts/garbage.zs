# Bytes that form no header end the link; a re-login follows.
open 0
gw garbage 100
gw logins 2
status 5 15000
request 0 R|6|7|2001||X|CUST001
reply-is A|6|7|2001|Y|OK
