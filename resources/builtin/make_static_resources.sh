#!/usr/bin/env bash
# Writes the C++ source that holds the built-in static resources: the
# committed PEM files beside this script and the public CA bundle, assembled
# from the certificates (one PEM file per certificate, named after it) of
# Debian's ca-certificates package.
#
# usage: make_static_resources.sh BUILTIN_DIR CA_CERT_DIR OUTPUT_CPP
set -euo pipefail
export LC_ALL=C

builtin_dir=$1
cert_dir=$2
out=$3

shopt -s nullglob
certs=("$cert_dir"/*.crt)
if [ ${#certs[@]} -eq 0 ]; then
  echo "make_static_resources.sh: no certificates in $cert_dir (is ca-certificates installed?)" >&2
  exit 1
fi

delimiter='zarvo_resource'

# Every text starts with a line feed and ends with the one after its last line.
literal() {
  local text
  text=$(cat; echo x)
  text=${text%x}
  if [[ $text == *")$delimiter\""* ]]; then
    echo "make_static_resources.sh: resource text holds the literal delimiter" >&2
    exit 1
  fi
  printf 'R"%s(\n%s)%s"' "$delimiter" "$text" "$delimiter"
}

bundle_header() {
  local version
  version=$(dpkg-query -W -f='${Version}' ca-certificates 2>/dev/null || echo unknown)
  cat <<EOF
##
## Bundle of CA Root Certificates
##
## Assembled when this program was built, from the certificates of
## Debian's ca-certificates package (version $version).
##
## Each certificate below is preceded by its name and an underline.
##
EOF
}

# One piece: a blank line, the certificate's name, an underline, and its PEM
# block with body lines of 76 characters.
bundle_piece() {
  local file=$1 title
  title=$(basename "$file" .crt)
  title=${title//_/ }
  printf '\n%s\n%s\n' "$title" "$(printf '%*s' "${#title}" '' | tr ' ' '=')"
  echo '-----BEGIN CERTIFICATE-----'
  sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/{/-----/!p}' "$file" \
    | tr -d ' \r\n' | fold -w 76
  echo
  echo '-----END CERTIFICATE-----'
}

single() {
  local name=$1 file=$2
  printf 'const std::string_view %s = ' "$name"
  literal < "$file"
  printf ';\n\n'
}

tmp=$out.tmp
mkdir -p "$(dirname "$out")"
{
  echo '// Generated at build time by resources/builtin/make_static_resources.sh.'
  echo '#include "base/static_resources.h"'
  echo
  echo 'namespace zarvo {'
  echo
  single cacrt "$builtin_dir/roots/ca.crt"
  single ca2016crt "$builtin_dir/roots/ca-2016.crt"
  echo 'const std::vector<std::string_view> cacertpem = {'
  bundle_header | literal
  echo ','
  for cert in "${certs[@]}"; do
    bundle_piece "$cert" | tail -c +2 | literal
    echo ','
  done
  printf '};\n\n'
  single guestcrt "$builtin_dir/users/guest.crt"
  single guestkey "$builtin_dir/users/guest.key"
  single guest2016crt "$builtin_dir/users/guest-2016.crt"
  single guest2016key "$builtin_dir/users/guest-2016.key"
  echo '} // namespace zarvo'
} > "$tmp"
mv "$tmp" "$out"
