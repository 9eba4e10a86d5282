# Sourced by the benchmarks: a work folder, nginx serving a folder over HTTPS on 127.0.0.1, and
# the library that makes the launcher's flushes no-ops.
#
#   bench_nginx_start NGINX_DIR PORT WWW PKI [ACCESS_LOG]
#
# Writes NGINX_DIR/nginx.conf, starts nginx in the foreground of a background job, waits for
# the port and sets nginx_pid. With ACCESS_LOG every response is logged as
# "uri status body-bytes"; without it nothing is logged.
bench_nginx_start() {
  local dir=$1 port=$2 www=$3 pki=$4 access=${5:-}
  local logging="access_log off;"
  [ -z "$access" ] || logging="log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $access bytes;"
  mkdir -p "$dir/logs"
  {
    [ "$(id -u)" -eq 0 ] && echo "user root root;"
    cat <<CONF
worker_processes 1;
error_log $dir/logs/error.log warn;
pid $dir/nginx.pid;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  $logging
  sendfile on;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $www;
  }
}
CONF
  } > "$dir/nginx.conf"
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -g "daemon off;" &
  nginx_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start on port $port" >&2
  return 1
}

# A fresh work folder, removed at exit together with the nginx that bench_nginx_start started.
bench_work_folder() {
  bench_work=$1
  nginx_pid=
  rm -rf "$bench_work"
  mkdir -p "$bench_work"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -z "$nginx_pid" ] || { kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }
  rm -rf "$bench_work"
}

# Builds bench/no_flush.c into BUILD and prints the library's path, for LD_PRELOAD: fsync,
# fdatasync, syncfs and sync_file_range return at once, so that an install can be timed
# without its flushes. The launcher itself has no such switch.
bench_no_flush_library() {
  cc -O2 -shared -fPIC -o "$1/libvesk-no-flush.so" bench/no_flush.c
  echo "$1/libvesk-no-flush.so"
}
