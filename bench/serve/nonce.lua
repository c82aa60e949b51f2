-- wrk script: every descriptor request carries the launcher's three headers
-- and a nonce of its own, so that every answer is signed afresh.
local counter = 0

request = function()
    counter = counter + 1
    return wrk.format("GET", nil, {
        ["Qeva-Launcher"] = "1.1.17.0",
        ["Qeva-Platform"] = "linux64",
        ["Qeva-Nonce"] = string.format("%016X", counter),
    })
end
