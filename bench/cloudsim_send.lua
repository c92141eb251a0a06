-- wrk script: POST /api/sms/send with a fresh idempotency key per request.
local n = 0
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer sim-key"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"receiver":"+4915112345678","body":"benchmark message"}'
request = function()
  n = n + 1
  wrk.headers["Idempotency-Key"] = "bench-" .. tostring(math.random(1, 1e9)) .. "-" .. n
  return wrk.format()
end
