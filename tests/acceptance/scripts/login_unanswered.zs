# No login answer within the time-out: the open fails and the link is closed.
config timeout 500
gw login-delay -1
open -12
status 2
