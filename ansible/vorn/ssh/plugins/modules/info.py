#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: info
short_description: Gathers what vornsshctl knows about the SSH daemon as facts
version_added: "7.0.0"
description:
  - Returns the object that C(vornsshctl --json status) prints as the fact C(vorn_ssh)
    (C(ansible_facts.vorn_ssh)) - its C(version), the registered clients with the daemon processes of
    each, the port setting beside the daemon's own ports, the daemon's unit (its real name, state,
    unit file state, main process, since when, a restart pending, its configuration's verdict, the
    sockets that start it), the cipher, key-exchange and MAC settings, and where C(vornsshctl)
    reports them, the values the daemon will use (C(effective)).
  - Changes nothing.
author:
  - The libvornssh developers (@libvornssh)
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
  vorn.ssh.info:

- name: Show the ciphers the daemon uses
  ansible.builtin.debug:
    var: ansible_facts.vorn_ssh.settings.ciphers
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
            C(key), C(value), C(signalsNothing) and C(sessions) (C(pid), C(title), C(own)).
          type: list
          elements: dict
          returned: always
        port:
          description: The port setting.
          type: int
          returned: always
          sample: 22
        daemonPorts:
          description: The ports the daemon listens on (C(sshd -T)), or null where it does not answer.
          type: list
          elements: int
          returned: always
          sample: [22]
        portDiffers:
          description: Whether the port setting is not among the daemon's ports.
          type: bool
          returned: always
        daemon:
          description: The daemon's real unit, C(name) (sshd.service), its C(state) (C(active),
            C(inactive), C(failed), C(not-found), C(no-answer), ...), C(noAnswer), C(enabled),
            C(mainPid), C(since), C(restartPending), C(configuration) and the sockets that start it.
          type: dict
          returned: always
          sample: {"unit": "ssh.service", "name": "sshd.service", "state": "active", "enabled": "enabled",
                   "mainPid": 812, "since": "2027-01-02T21:03:06Z", "restartPending": false, "sockets": []}
        settings:
          description: The lists in C(/etc/ssh/sshd_config), each an array of names; an empty array
            for a list not set there (the daemon's default).
          type: dict
          returned: always
          sample: {"ciphers": ["aes256-gcm@openssh.com"], "kexAlgorithms": [], "macs": []}
        effective:
          description: What the daemon will use (C(sshd -T)), each list with where it comes from.
          type: dict
          returned: when vornsshctl reports it
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import VornSshCtl


def main():
    module = AnsibleModule(argument_spec={}, supports_check_mode=True)
    status = VornSshCtl(module).read(['status'])
    module.exit_json(changed=False, ansible_facts=dict(vorn_ssh=status))


if __name__ == '__main__':
    main()
