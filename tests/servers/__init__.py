"""Mail servers for the upload's tests, each started on a free loopback port in a folder
of its own and stopped by its pid: Dovecot (plain, STARTTLS, implicit TLS, the `/` and
the `.` separator, a quota, a refused CREATE, SPECIAL-USE folders), Cyrus IMAP (an
unprivileged instance), a TCP proxy that stalls or cuts, and a small IMAP reader."""
