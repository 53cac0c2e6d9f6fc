# No server accepts: the open fails with the connect error of the last attempt.
servers 3
gw1 down
gw2 down
gw3 down
open -30
status 2
