#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: client
short_description: Registers or removes a client service of the SSH daemon
version_added: "7.2.0"
description:
  - Keeps one client service's entry in the registry of C(libvornssh)
    (C(/usr/vorn/etc/sshd.reference)) as wanted, through C(vornsshctl register) and
    C(vornsshctl unregister).
  - The module never edits the file itself; the library's own rules for keys and values apply
    and a refused key or value fails the task with C(vornsshctl)'s reason.
  - Removing a client ends its daemon processes (its open SSH sessions) first, as the library does.
  - The daemon runs while one of the clients C(sftpd), C(shell) or C(rsync) is registered; use
    M(vorn.ssh.daemon) to start or stop it.
author:
  - The libvornssh developers (@vorn-platform)
options:
  key:
    description:
      - The client's key, such as C(sftpd), C(shell) or C(rsync).
      - Keys that are empty or hold C(=), C("), C(#), white space or a control character are refused.
    type: str
    required: true
  value:
    description:
      - "The text that the titles of the client's daemon processes hold (C(alice) for C(sshd: alice@pts/0))."
      - Required when I(state=present). A key with several lines (written by hand) counts as changed
        and is registered again with this value alone.
    type: str
  state:
    description:
      - Whether the client is registered.
    type: str
    choices: [present, absent]
    default: present
attributes:
  check_mode:
    description: Can run in check mode and return the changed status without changing anything.
    support: full
  diff_mode:
    description: Returns the before and after state in diff mode.
    support: full
notes:
  - Runs C(vornsshctl) on the managed host; it must be installed there and the task must run as root.
requirements:
  - vornsshctl (libvornssh 7) on the managed host
seealso:
  - module: vorn.ssh.sshd_facts
  - module: vorn.ssh.daemon
'''

EXAMPLES = r'''
- name: Register the shell service
  vorn.ssh.client:
    key: shell
    value: alice

- name: Remove the backup service, ending its sessions
  vorn.ssh.client:
    key: rsync
    state: absent
'''

RETURN = r'''
key:
  description: The client's key.
  returned: always
  type: str
  sample: shell
value:
  description: The client's value after the task; null when it is not registered. The values
    one a line when the key has several lines.
  returned: always
  type: str
  sample: alice
diff:
  description: The client's lines of the registry before and after.
  returned: when the task runs with diff
  type: dict
  sample: {"before": "", "after": "shell=\"alice\"\n"}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import VornSshCtl, registry_text

REGISTRY_FILE = '/usr/vorn/etc/sshd.reference'


def values_of(ctl, key):
    return [c.get('value') for c in ctl.read(['list']).get('clients') or [] if c.get('key') == key]


def main():
    module = AnsibleModule(
        argument_spec=dict(
            key=dict(type='str', required=True, no_log=False),
            value=dict(type='str'),
            state=dict(type='str', default='present', choices=['present', 'absent']),
        ),
        required_if=[('state', 'present', ('value',))],
        supports_check_mode=True,
    )
    key = module.params['key']
    value = module.params['value']
    present = module.params['state'] == 'present'
    ctl = VornSshCtl(module)

    before = values_of(ctl, key)
    wanted = [value] if present else []
    changed = before != wanted
    if changed and not module.check_mode:
        # "--" ends the options: a key or value beginning with "-" stays a word of the registry.
        ctl.run(['register', '--', key, value] if present else ['unregister', '--', key])
    after = values_of(ctl, key) if changed and not module.check_mode else (wanted if changed else before)
    if not module.check_mode and after != wanted:
        module.fail_json(msg='the registry holds %r for %s after the change, not %r' % (after, key, wanted),
                         key=key, value='\n'.join(after) or None)

    result = dict(changed=changed, key=key, value='\n'.join(after) if after else None)
    if module._diff:
        result['diff'] = dict(before=registry_text(key, before), after=registry_text(key, after),
                              before_header=REGISTRY_FILE, after_header=REGISTRY_FILE)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
