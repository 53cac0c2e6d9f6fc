# A frame with a wrong body CRC ends the link; a re-login follows.
open 0
gw bad-body-crc
gw logins 2
status 5 15000
request 0 R|6|10|2001||X|CUST001
reply-is A|6|10|2001|Y|OK
