#!/bin/sh
# A throwaway HTTPS release server on loopback, for the online tests, the online demo and the
# fetch benchmark: a certificate authority and a certificate for localhost and 127.0.0.1 made
# with openssl, and nginx serving a folder over HTTPS as a user process with its own
# configuration.
#
#   loopback-https.sh ca DIR               makes DIR/ca.pem, DIR/server.pem and DIR/server.key
#   loopback-https.sh start DIR ROOT PORT  serves ROOT at https://localhost:PORT with DIR's
#                                          certificate; DIR also gets nginx.conf, nginx.pid,
#                                          access.log and error.log
#   loopback-https.sh stop DIR             stops the server that `start DIR` began and waits
#                                          until it is gone
set -eu

ca() {
  dir=$1
  mkdir -p "$dir"
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "extendedKeyUsage=serverAuth" >"$dir/server.ext"
  ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
  # shellcheck disable=SC2086 # $ec is several words on purpose
  {
    openssl req -x509 $ec -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
      -subj "/CN=Tarnel Loopback Test CA" &&
      openssl req $ec -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" &&
      openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem"
  } >"$dir/openssl.log" 2>&1 || {
    cat "$dir/openssl.log" >&2
    exit 1
  }
}

start() {
  dir=$(cd "$1" && pwd)
  root=$(cd "$2" && pwd)
  port=$3
  # One process that serves by itself (no workers), so it runs as whoever started it and reads
  # what that user can read.
  cat >"$dir/nginx.conf" <<EOF
daemon on;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    root $root;
    autoindex off;
  }
}
EOF
  # nginx has bound the port when it returns: the daemon forks after listening.
  nginx -q -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" || {
    cat "$dir/error.log" >&2
    exit 1
  }
}

stop() {
  dir=$1
  [ -f "$dir/nginx.pid" ] || return 0
  pid=$(cat "$dir/nginx.pid")
  kill "$pid" 2>/dev/null || return 0
  # Gone, or a zombie that nobody has reaped yet: either way it has let go of the port.
  i=0
  while alive "$pid" && [ $i -lt 200 ]; do
    sleep 0.02
    i=$((i + 1))
  done
}

alive() {
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  case $state in Z*) return 1 ;; esac
}

case "${1:-}" in
ca) ca "$2" ;;
start) start "$2" "$3" "$4" ;;
stop) stop "$2" ;;
*)
  echo "usage: $0 ca DIR | start DIR ROOT PORT | stop DIR" >&2
  exit 2
  ;;
esac
