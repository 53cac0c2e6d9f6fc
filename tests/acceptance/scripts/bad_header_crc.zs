# A frame with a wrong header CRC ends the link; a re-login follows.
open 0
gw bad-header-crc
gw logins 2
status 5 15000
request 0 R|6|9|2001||X|CUST001
reply-is A|6|9|2001|Y|OK
