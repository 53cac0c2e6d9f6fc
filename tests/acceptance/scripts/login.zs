# A framed open runs the handshake and the login, and hands back the answer.
open 0
status 5
login-answer-has |Y|
gw logins-exactly 1
# A framed login is prepared like a request: empty fields read " ", field 5 takes the order type (empty).
gw got R|1|1|6011| ||CUST001|secret
gw no-violations
