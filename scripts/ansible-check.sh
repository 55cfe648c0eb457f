#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Ansible collection vorn.ssh as a user and Galaxy would meet it: builds it with
# ansible-galaxy, installs the build into a temporary path, renders every module's documentation
# with ansible-doc from there, runs ansible-lint (Debian's package) on the collection and on its
# examples (every module's EXAMPLES, which must be tasks, the plays of docs/usage.md, and the
# repository's playbooks that use it), and runs ansible-test sanity on a copy laid out as
# .../ansible_collections/vorn/ssh. Fails on any problem. Needs Debian's ansible-core and
# ansible-lint.
#
# ansible-test installs the requirements of some of its sanity tests from PyPI into virtual
# environments of its own; where no package index is reachable those tests cannot start. They
# are run here through the same checkers from Debian's packages instead (validate-modules,
# pycodestyle, pylint, yamllint, runtime-metadata and import, with ansible-test's own settings and
# programs; import in bare virtual environments of Debian's Python, as ansible-test makes them),
# and ansible-doc by the step above. The changelog's own test needs antsibull-changelog, which no
# Debian package brings: its layout is checked here instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
collection=$root/ansible/vorn/ssh
# Debian's programs, whatever python another PATH entry would bring first.
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
for tool in ansible-galaxy ansible-doc ansible-test ansible-lint python3; do
  if [ ! -x "/usr/bin/$tool" ]; then
    echo "ansible-check: /usr/bin/$tool is missing; scripts/setup.sh installs ansible-core and ansible-lint" >&2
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

# The examples as a user would copy them: each module's EXAMPLES a list of tasks (never a play),
# put into a play of their own; each YAML block of the usage page as it stands.
examples=$work/examples
mkdir -p "$examples"
/usr/bin/python3 - "$collection" "$examples" <<'PY'
import ast, glob, os, re, sys
import yaml
collection, out = sys.argv[1:3]
problems = []
for path in sorted(glob.glob(os.path.join(collection, 'plugins/modules/*.py'))):
    name = os.path.basename(path)[:-3]
    tree = ast.parse(open(path).read())
    text = next(node.value.value for node in tree.body if isinstance(node, ast.Assign)
                and getattr(node.targets[0], 'id', None) == 'EXAMPLES')
    tasks = yaml.safe_load(text)
    if not isinstance(tasks, list) or not tasks:
        problems.append('%s: EXAMPLES is no list of tasks' % name)
        continue
    for task in tasks:
        if not isinstance(task, dict) or 'name' not in task or {'hosts', 'tasks', 'roles'} & set(task):
            problems.append('%s: EXAMPLES holds something other than a named task: %r' % (name, task))
    with open(os.path.join(out, 'module-%s.yml' % name), 'w') as f:
        f.write('---\n- name: Examples of vorn.ssh.%s\n  hosts: all\n  gather_facts: false\n  tasks:\n' % name)
        f.write(''.join('    ' + line + '\n' if line else '\n' for line in text.strip('\n').split('\n')))
usage = open(os.path.join(collection, 'docs/usage.md')).read()
for number, block in enumerate(re.findall(r'^```yaml\n(.*?)^```', usage, re.M | re.S), 1):
    with open(os.path.join(out, 'usage-%d.yml' % number), 'w') as f:
        f.write('---\n' + block)
if problems:
    sys.exit('\n'.join('ansible-check: ' + p for p in problems))
PY
cp "$root"/tests/ansible/playbooks/*.yml "$root"/bench/ansible/*.yml "$root"/bench/ansible/*.j2 "$examples/"
echo "ansible-check: ansible-lint $(/usr/bin/ansible-lint --nocolor --version | head -n1 | cut -d' ' -f2): the collection"
(cd "$tree" && /usr/bin/ansible-lint --nocolor --offline -p)
echo "ansible-check: ansible-lint: the examples ($(cd "$examples" && printf '%s ' ./*.yml | sed 's|\./||g; s| $||'))"
# The installed collection, named by its ansible_collections folder: ansible-compat 3 (Debian 12)
# gives its own loader the parent folder of ANSIBLE_COLLECTIONS_PATH, and Ansible takes either.
(cd "$examples" && ANSIBLE_COLLECTIONS_PATH=$work/installed/ansible_collections \
  /usr/bin/ansible-lint --nocolor --offline -p ./*.yml)

# The sanity tests that need packages from PyPI in a virtual environment of ansible-test's own.
needs_index=(ansible-doc changelog import pep8 pylint runtime-metadata validate-modules yamllint)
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

echo "ansible-check: runtime-metadata"
if /usr/bin/python3 -c 'import voluptuous' 2>/dev/null; then
  (cd "$tree" && /usr/bin/python3 "$sanity/code-smell/runtime-metadata.py" meta/runtime.yml) >"$work/runtime.txt" 2>&1 || {
    cat "$work/runtime.txt" >&2
    echo "ansible-check: runtime-metadata failed to run" >&2
    exit 1
  }
  if [ -s "$work/runtime.txt" ]; then
    cat "$work/runtime.txt" >&2
    echo "ansible-check: runtime-metadata found problems" >&2
    exit 1
  fi
else
  echo "ansible-check: runtime-metadata SKIPPED: it imports voluptuous; scripts/setup.sh installs python3-voluptuous"
fi

# import: each module and module_utils file imported by ansible-test's own importer in a bare
# virtual environment (no site packages, only ansible on its path), each other plugin in one that
# also has what ansible-test gives plugins there (Jinja2, MarkupSafe, PyYAML), as Debian has them.
echo "ansible-check: import"
dist=/usr/lib/python3/dist-packages
importer=$(/usr/bin/python3 -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))')/_util/target/sanity/import
/usr/bin/python3 -m venv --without-pip "$work/import-venv"
mkdir -p "$work/import-path" "$work/plugin-path" "$tree/tests/output/.tmp"
ln -s "$dist/ansible" "$work/import-path/ansible"
# Each with its metadata (dist-info or egg-info): ansible-core 2.19 reads Jinja2's version from it.
for entry in "$dist"/{jinja2,markupsafe,yaml,_yaml} "$dist"/{Jinja2,jinja2,MarkupSafe,markupsafe,PyYAML}-*-info; do
  if [ -e "$entry" ]; then ln -s "$entry" "$work/plugin-path/${entry##*/}"; fi
done
for kind in module plugin; do
  if [ "$kind" = module ]; then
    targets=$(cd "$tree" && find plugins/modules plugins/module_utils -name '*.py' | sort)
    path=$work/import-path
  else
    targets=$(cd "$tree" && find plugins -name '*.py' ! -path 'plugins/modules/*' ! -path 'plugins/module_utils/*' | sort)
    path=$work/import-path:$work/plugin-path
  fi
  [ -n "$targets" ] || continue
  set +e
  (cd "$tree" && env -i PATH="$importer:/usr/bin:/bin" HOME="$HOME" LC_ALL=C.UTF-8 SANITY_TEMP_PATH=tests/output/.tmp \
    SANITY_IMPORTER_TYPE=$kind SANITY_COLLECTION_FULL_NAME=vorn.ssh SANITY_EXTERNAL_PYTHON=/usr/bin/python3 \
    SANITY_YAML_TO_JSON="$sanity/../tools/yaml_to_json.py" ANSIBLE_CONTROLLER_MIN_PYTHON_VERSION=3.9 \
    ANSIBLE_COLLECTIONS_PATH="$work/src" PYTHONPATH="$path" \
    "$work/import-venv/bin/python" "$importer/importer.py" <<<"$targets") >"$work/import.txt" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ] || [ -s "$work/import.txt" ]; then
    cat "$work/import.txt" >&2
    echo "ansible-check: import ($kind) failed (status $status)" >&2
    exit 1
  fi
  echo "ansible-check: import ($kind): $(wc -l <<<"$targets") files"
done

echo "ansible-check: pycodestyle"
(cd "$tree" && /usr/bin/python3 -m pycodestyle --max-line-length 160 --config /dev/null \
  --ignore "$(paste -sd, "$sanity/pep8/current-ignore.txt")" plugins tests)

echo "ansible-check: pylint"
(cd "$tree" && ANSIBLE_TEST_MODULES_PATH=/usr/lib/python3/dist-packages/ansible/modules \
  ANSIBLE_TEST_MODULE_UTILS_PATH=/usr/lib/python3/dist-packages/ansible/module_utils \
  PYTHONPATH=$work/src:$sanity/pylint/plugins \
  /usr/bin/python3 -m pylint --rcfile "$sanity/pylint/config/collection.cfg" \
  --load-plugins "$(cd "$sanity/pylint/plugins" && printf '%s\n' *.py | sed 's|\.py$||' | paste -sd,)" plugins)

# The changelog as antsibull-changelog (PyPI only) reads it: its releases, and fragments whose
# sections are the configured ones, each a list of texts.
echo "ansible-check: changelog"
/usr/bin/python3 - "$tree/changelogs" <<'PY'
import glob, os, re, sys
import yaml
folder = sys.argv[1]
config = yaml.safe_load(open(os.path.join(folder, 'config.yaml')))
sections = set(name for name, dummy in config['sections']) | {config['prelude_section_name'], config['trivial_section_name']}
problems = []
releases = yaml.safe_load(open(os.path.join(folder, config['changes_file'])))['releases']
for version, release in releases.items():
    if not re.match(r'^\d+\.\d+\.\d+$', str(version)):
        problems.append('changelog.yaml: %s is no version' % version)
    for section in (release.get('changes') or {}):
        if section not in sections:
            problems.append('changelog.yaml %s: unknown section %s' % (version, section))
for path in sorted(glob.glob(os.path.join(folder, config['notesdir'], '*'))):
    name = os.path.basename(path)
    if not name.endswith(('.yml', '.yaml')):
        problems.append('%s: a fragment ends in .yml or .yaml' % name)
        continue
    fragment = yaml.safe_load(open(path))
    if not isinstance(fragment, dict) or not fragment:
        problems.append('%s: no sections' % name)
        continue
    for section, entries in fragment.items():
        if section not in sections:
            problems.append('%s: unknown section %s' % (name, section))
        elif section != config['prelude_section_name'] and (
                not isinstance(entries, list) or not all(isinstance(e, str) and e.strip() for e in entries)):
            problems.append('%s: %s is no list of texts' % (name, section))
if problems:
    sys.exit('\n'.join('ansible-check: changelog: ' + p for p in problems))
PY

echo "ansible-check: yamllint"
(cd "$tree" && find . -name '*.yml' -o -name '*.py' -path './plugins/modules/*' | sed 's|^\./||' |
  PYTHONPATH=$work/src /usr/bin/python3 "$sanity/yamllint/yamllinter.py") >"$work/yamllint.json"
if ! /usr/bin/python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))["messages"]; [print(x) for x in m]; sys.exit(1 if m else 0)' "$work/yamllint.json"; then
  echo "ansible-check: yamllint found problems" >&2
  exit 1
fi
echo "ansible-check: all passed"
