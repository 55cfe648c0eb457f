#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Ansible collection vorn.ssh as a user and Galaxy would meet it: builds it with
# ansible-galaxy, installs the build into a temporary path, renders every module's documentation
# with ansible-doc from there, and runs ansible-test sanity on a copy laid out as
# .../ansible_collections/vorn/ssh. Fails on any problem. Needs Debian's ansible-core.
#
# ansible-test installs the requirements of some of its sanity tests from PyPI into virtual
# environments of its own; where no package index is reachable those tests cannot start. They
# are run here through the same checkers from Debian's packages instead (validate-modules,
# pycodestyle, pylint, yamllint, with ansible-test's own settings), and ansible-doc by the step
# above. The sanity test "import" (imports in a bare environment) has no such stand-in.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
collection=$root/ansible/vorn/ssh
# Debian's programs, whatever python another PATH entry would bring first.
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
for tool in ansible-galaxy ansible-doc ansible-test python3; do
  if [ ! -x "/usr/bin/$tool" ]; then
    echo "ansible-check: /usr/bin/$tool is missing; scripts/setup.sh installs ansible-core" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Nothing of the caller's home or Ansible settings takes part, and nothing is left there.
export HOME=$work/home ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_LOCAL_TEMP=$work/tmp LC_ALL=C.UTF-8
unset ANSIBLE_COLLECTIONS_PATH ANSIBLE_COLLECTIONS_PATHS PYTHONPATH
mkdir -p "$HOME" "$ANSIBLE_LOCAL_TEMP"
: >"$ANSIBLE_CONFIG"

python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
core=$(/usr/bin/python3 -c 'from ansible.release import __version__ as v; print(".".join(v.split(".")[:2]))')
echo "ansible-check: ansible-core $core, Python $python"

tree=$work/src/ansible_collections/vorn/ssh
mkdir -p "$tree"
(cd "$collection" && tar --exclude=__pycache__ --exclude=tests/output -cf - .) | (cd "$tree" && tar -xf -)

echo "ansible-check: ansible-galaxy collection build"
/usr/bin/ansible-galaxy collection build "$tree" --output-path "$work/dist"
archive=$(ls "$work"/dist/vorn-ssh-*.tar.gz)
echo "ansible-check: ansible-galaxy collection install $(basename "$archive")"
/usr/bin/ansible-galaxy collection install "$archive" -p "$work/installed"

modules=()
for file in "$collection"/plugins/modules/*.py; do modules+=("$(basename "$file" .py)"); done
listed=$(ANSIBLE_COLLECTIONS_PATH=$work/installed /usr/bin/ansible-doc -t module -l vorn.ssh)
for module in "${modules[@]}"; do
  if ! grep -q "^vorn\.ssh\.$module " <<<"$listed"; then
    echo "ansible-check: ansible-doc does not list vorn.ssh.$module among the installed modules" >&2
    exit 1
  fi
  ANSIBLE_COLLECTIONS_PATH=$work/installed /usr/bin/ansible-doc "vorn.ssh.$module" >"$work/doc.txt"
  for part in "vorn.ssh.$module" EXAMPLES "RETURN VALUES"; do
    if ! grep -qi "$part" "$work/doc.txt"; then
      echo "ansible-check: ansible-doc vorn.ssh.$module shows no $part" >&2
      exit 1
    fi
  done
  echo "ansible-check: ansible-doc vorn.ssh.$module: $(wc -l <"$work/doc.txt") lines"
done

# The sanity tests that need packages from PyPI in a virtual environment of ansible-test's own.
needs_index=(ansible-doc import pep8 pylint runtime-metadata validate-modules yamllint)
skips=()
for test in "${needs_index[@]}"; do skips+=(--skip-test "$test"); done
echo "ansible-check: ansible-test sanity (without ${needs_index[*]})"
(cd "$tree" && /usr/bin/ansible-test sanity --python "$python" --color no "${skips[@]}")

sanity=$(/usr/bin/python3 -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))')/_util/controller/sanity
ignores=$tree/tests/sanity/ignore-$core.txt
# A finding "PATH:LINE:COL: CODE message" that the ignore file of this ansible-core lets pass.
ignored() {
  local path code
  path=${1%%:*}
  code=$(sed -E 's/^[^ ]+ E?([a-z0-9-]+) .*/\1/' <<<"$1")
  [ -f "$ignores" ] && grep -q "^$path validate-modules:$code\b" "$ignores"
}

# The Python modules validate-modules imports that no Debian package of this release brings
# (ansible-core 2.19 needs antsibull_docs_parser, which only PyPI has).
missing_imports() {
  local name
  # shellcheck disable=SC2043 # a list, of one name today
  for name in antsibull_docs_parser; do
    if grep -rqs "^\s*\(from\|import\) $name" "$sanity/validate-modules" &&
      ! /usr/bin/python3 -c "import $name" 2>/dev/null; then
      echo "$name"
    fi
  done
}

echo "ansible-check: validate-modules"
unavailable=$(missing_imports | paste -sd, || true)
if [ -n "$unavailable" ]; then
  echo "ansible-check: validate-modules SKIPPED: it imports $unavailable, which no package of this release provides"
elif [ -f "$sanity/validate-modules/validate.py" ]; then
  set +e
  (cd "$tree" && PYTHONPATH=$sanity/validate-modules:$work/src ANSIBLE_COLLECTIONS_PATH=$work/src \
    /usr/bin/python3 "$sanity/validate-modules/validate.py" --arg-spec --collection ansible_collections/vorn/ssh \
    --format plain plugins/modules/*.py) >"$work/validate.txt" 2>&1
  status=$?
  set -e
  findings=0
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    if ignored "$line"; then continue; fi
    echo "$line" >&2
    findings=$((findings + 1))
  done <"$work/validate.txt"
  if [ "$findings" -gt 0 ] || { [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; }; then
    echo "ansible-check: validate-modules failed (status $status, $findings findings)" >&2
    exit 1
  fi
else
  echo "ansible-check: validate-modules SKIPPED: this ansible-core has no $sanity/validate-modules/validate.py"
fi

echo "ansible-check: pycodestyle"
(cd "$tree" && /usr/bin/python3 -m pycodestyle --max-line-length 160 --config /dev/null \
  --ignore "$(paste -sd, "$sanity/pep8/current-ignore.txt")" plugins tests)

echo "ansible-check: pylint"
(cd "$tree" && ANSIBLE_TEST_MODULES_PATH=/usr/lib/python3/dist-packages/ansible/modules \
  ANSIBLE_TEST_MODULE_UTILS_PATH=/usr/lib/python3/dist-packages/ansible/module_utils \
  PYTHONPATH=$work/src:$sanity/pylint/plugins \
  /usr/bin/python3 -m pylint --rcfile "$sanity/pylint/config/collection.cfg" \
  --load-plugins "$(cd "$sanity/pylint/plugins" && printf '%s\n' *.py | sed 's|\.py$||' | paste -sd,)" plugins)

echo "ansible-check: yamllint"
(cd "$tree" && find . -name '*.yml' -o -name '*.py' -path './plugins/modules/*' | sed 's|^\./||' |
  PYTHONPATH=$work/src /usr/bin/python3 "$sanity/yamllint/yamllinter.py") >"$work/yamllint.json"
if ! /usr/bin/python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))["messages"]; [print(x) for x in m]; sys.exit(1 if m else 0)' "$work/yamllint.json"; then
  echo "ansible-check: yamllint found problems" >&2
  exit 1
fi
echo "ansible-check: all passed"
