-- wrk script: GET /health; prints req/s and latency percentiles in one line.
function done(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("health: %.0f req/s, p50 %.2f ms, p99 %.2f ms, errors %d\n",
    summary.requests / secs, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
