# Half a frame and then a close: the link ends and a re-login follows.
open 0
gw drop-mid-frame
status 6 5000
gw logins 2
status 5 15000
request 0 R|6|6|2001||X|CUST001
reply-is A|6|6|2001|Y|OK
