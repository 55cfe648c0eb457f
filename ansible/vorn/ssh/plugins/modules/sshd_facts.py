#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: sshd_facts
short_description: Gathers what vornsshctl knows about the SSH daemon as facts
version_added: "7.2.0"
description:
  - Returns the object that C(vornsshctl --json status) prints as the fact C(vorn_ssh)
    (C(ansible_facts.vorn_ssh)), every key in snake_case - its C(version), the registered clients
    with the daemon processes of each, the port setting beside the daemon's own ports, the daemon's
    unit (its real name, state, unit file state, main process, since when, a restart pending, its
    configuration's verdict, the sockets that start it), the try waiting for a confirmation or left
    behind, the cipher, key-exchange and MAC settings, and where C(vornsshctl) reports them, the
    values the daemon will use (C(effective)), each with the file it comes from.
  - Changes nothing.
  - C(vorn.ssh.info), its name before the collection's first release, still works and leads here until 8.0.0.
author:
  - The libvornssh developers (@vorn-platform)
options: {}
attributes:
  check_mode:
    description: Can run in check mode and return the changed status without changing anything.
    support: full
  diff_mode:
    description: Changes nothing that a diff could show.
    support: none
  facts:
    description: Returns its findings as facts.
    support: full
notes:
  - Reading works without root; the sessions of other users' processes may then be missing.
requirements:
  - vornsshctl (libvornssh 7) on the managed host
seealso:
  - module: vorn.ssh.settings
'''

EXAMPLES = r'''
- name: Read the SSH daemon's state
  vorn.ssh.sshd_facts:

- name: Show the ciphers the daemon will use, and where they come from
  ansible.builtin.debug:
    msg: "{{ ansible_facts.vorn_ssh.effective.ciphers.value }} ({{ ansible_facts.vorn_ssh.effective.ciphers.from }})"

- name: Fail where a drop-in sets the ciphers, which then win over sshd_config's line
  ansible.builtin.assert:
    that: ansible_facts.vorn_ssh.effective.ciphers.from != 'include'
    fail_msg: "{{ ansible_facts.vorn_ssh.effective.ciphers.file | default('') }} sets Ciphers"
'''

RETURN = r'''
ansible_facts:
  description: The facts.
  returned: always
  type: complex
  contains:
    vorn_ssh:
      description: The object of C(vornsshctl --json status).
      returned: always
      type: complex
      contains:
        version:
          description: The version of the document's shape.
          type: int
          returned: always
          sample: 1
        clients:
          description: The registered clients, one element a line of the registry, each with
            C(key), C(value), C(signals_nothing) and C(sessions) (C(pid), C(title), C(own)).
          type: list
          elements: dict
          returned: always
        port:
          description: The port setting.
          type: int
          returned: always
          sample: 22
        daemon_ports:
          description: The ports the daemon listens on (C(sshd -T)), or null where it does not answer.
          type: list
          elements: int
          returned: always
          sample: [22]
        port_differs:
          description: Whether the port setting is not among the daemon's ports.
          type: bool
          returned: always
        daemon:
          description: The daemon's real unit, C(name) (sshd.service), its C(state) (C(active),
            C(inactive), C(failed), C(not-found), C(no-answer), ...), C(no_answer), C(enabled),
            C(main_pid), C(since), C(restart_pending), C(configuration) and the sockets that start it.
          type: dict
          returned: always
          sample: {"unit": "ssh.service", "name": "sshd.service", "state": "active", "enabled": "enabled",
                   "main_pid": 812, "since": "2027-01-02T21:03:06Z", "restart_pending": false, "sockets": []}
        try:
          description: The try, its C(state) - C(none), C(pending) (waiting for a confirmation until
            C(deadline)), C(left) (a copy left by a try that no longer runs, for C(vornsshctl try-restore)
            or C(try-discard)) or C(unknown) (with C(reason)) -, the C(lists) it tries, and C(last), how
            the last one ended.
          type: dict
          returned: always
          sample: {"state": "none", "last": null}
        settings:
          description: The lists in C(/etc/ssh/sshd_config), each an array of names; an empty array
            for a list not set there (the daemon's default).
          type: dict
          returned: always
          sample: {"ciphers": ["aes256-gcm@openssh.com"], "kex_algorithms": [], "macs": []}
        effective:
          description: What the daemon will use (C(sshd -T)), its C(port) and each list with C(value),
            C(differs) (true when the main file's line is not the value or there is none), C(from)
            (C(main file), C(include) for a drop-in under C(Include) - whose list wins over the main
            file's when it comes first -, C(match) or C(default)) and, for C(include), C(file).
            Null when the daemon gave no answer; C(effective_error) then says why.
          type: dict
          returned: always
        effective_error:
          description: Why C(effective) is null (the daemon refuses its configuration, or is missing);
            null otherwise.
          type: str
          returned: always
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import VornSshCtl, snake_case


def main():
    module = AnsibleModule(argument_spec={}, supports_check_mode=True)
    status = VornSshCtl(module).read(['status'])
    module.exit_json(changed=False, ansible_facts=dict(vorn_ssh=snake_case(status)))


if __name__ == '__main__':
    main()
