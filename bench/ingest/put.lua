-- PUTs the body file named by BODY_FILE on every request.
local file = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "PUT"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"
