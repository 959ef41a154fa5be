# Sourced by the scripts that start a relay on loopback.

# A port on which nothing listens or is bound, neither TCP nor UDP.
free_port() {
    local port
    for _ in $(seq 200); do
        port=$((20000 + RANDOM % 40000))
        if [ -z "$(ss -Htuan "sport = :$port" 2>/dev/null)" ]; then
            echo "$port"
            return
        fi
    done
    echo "$(basename "$0"): no free port found" >&2
    return 1
}
