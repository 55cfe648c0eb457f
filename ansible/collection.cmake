# SPDX-License-Identifier: MIT
# The Ansible collection's own checks: its build, install, documentation and sanity
# (scripts/ansible-check.sh), and the unit tests of its pure helpers, with Debian's ansible-core.
add_test(NAME ansible_collection_check COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/ansible-check.sh)
set_tests_properties(ansible_collection_check PROPERTIES LABELS ansible TIMEOUT 900)

add_test(NAME ansible_collection_units
         COMMAND bash -c "set -e; tree=$(mktemp -d); trap 'rm -rf \"$tree\"' EXIT; mkdir -p \"$tree/ansible_collections/vorn\"; ln -s '${CMAKE_CURRENT_LIST_DIR}/vorn/ssh' \"$tree/ansible_collections/vorn/ssh\"; cd \"$tree\" && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=\"$tree\" /usr/bin/python3 \"$tree/ansible_collections/vorn/ssh/tests/unit/plugins/test_helpers.py\" -v")
set_tests_properties(ansible_collection_units PROPERTIES LABELS ansible TIMEOUT 120)
