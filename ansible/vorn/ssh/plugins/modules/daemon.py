#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: daemon
short_description: Starts, stops or restarts the SSH daemon through libvornssh's daemon control
version_added: "7.2.0"
description:
  - Brings C(sshd.service) to the wanted state with C(vornsshctl start), C(stop) or C(restart),
    under the library's rule that the daemon runs while a client that needs it (C(sftpd),
    C(shell) or C(rsync)) is registered.
  - I(state=started) on a unit that does not run starts and enables it; with no such client
    registered the library starts nothing and the task fails, saying so.
  - I(state=stopped) stops and disables the unit and the sockets that start it. While such a client
    is registered the library restarts the daemon instead, and the task fails, saying so.
  - I(state=restarted) restarts a running unit, and starts one that does not run as I(state=started) does.
  - Before it starts or restarts the daemon, C(vornsshctl) has it check its configuration (C(sshd -t));
    when the daemon refuses it, nothing is done and the task fails with the daemon's words.
  - A stop of the daemon that the task's own connection came in through (no new login would be
    possible) is refused, and the task fails saying so.
  - I(force=true) does both anyway.
author:
  - The libvornssh developers (@vorn-platform)
options:
  state:
    description:
      - The state the daemon's unit is brought to.
    type: str
    required: true
    choices: [started, stopped, restarted]
  force:
    description:
      - Starts or restarts the daemon although it refuses its configuration, and stops the daemon
        that the task's connection came in through (C(vornsshctl ... --force)).
    type: bool
    default: false
attributes:
  check_mode:
    description: Can run in check mode and return the changed status without changing anything.
    support: full
  diff_mode:
    description: Changes nothing that a diff could show.
    support: none
notes:
  - Runs C(vornsshctl) on the managed host as root.
  - Restarting keeps open sessions (the unit's C(KillMode=process)), including the task's own connection.
requirements:
  - vornsshctl (libvornssh 7) on the managed host
seealso:
  - module: vorn.ssh.client
'''

EXAMPLES = r'''
- name: Make sure the daemon runs
  vorn.ssh.daemon:
    state: started

- name: Restart it after a change made elsewhere
  vorn.ssh.daemon:
    state: restarted

- name: Stop it for good, although the play comes in over SSH through it
  vorn.ssh.daemon:
    state: stopped
    force: true
'''

RETURN = r'''
state:
  description: The state of the daemon's unit after the task, as C(vornsshctl status) tells it
    (C(active), C(inactive), C(failed), ...).
  returned: always
  type: str
  sample: active
msg:
  description: What C(vornsshctl) said it did, in one line.
  returned: when the task changed something
  type: str
  sample: started and enabled ssh.service (main process 812)
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import VornSshCtl


def daemon_state(ctl):
    """The daemon's state, the sockets that listen for it, and its real unit's name."""
    daemon = ctl.read(['status']).get('daemon') or {}
    listening = [s.get('unit') for s in daemon.get('sockets') or [] if s.get('state') == 'active']
    return daemon.get('state'), listening, daemon.get('unit') or 'sshd.service'


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type='str', required=True, choices=['started', 'stopped', 'restarted']),
            force=dict(type='bool', default=False),
        ),
        supports_check_mode=True,
    )
    wanted = module.params['state']
    ctl = VornSshCtl(module)
    state, sockets, unit = daemon_state(ctl)
    running = state == 'active'

    if wanted == 'started':
        verb = None if running else 'start'
    elif wanted == 'stopped':
        # A listening socket starts the daemon on the next connection: that counts as running.
        verb = 'stop' if running or sockets else None
    else:
        verb = 'restart' if running else 'start'

    if verb is None or module.check_mode:
        module.exit_json(changed=verb is not None, state=state)

    rc, said, dummy = ctl.run([verb] + (['--force'] if module.params['force'] else []))
    after, sockets, unit = daemon_state(ctl)
    if wanted == 'stopped' and (after == 'active' or sockets):
        module.fail_json(msg='vornsshctl stop left %s %s%s: a client that needs the daemon (sftpd, shell or '
                             'rsync) is still registered, so the library keeps it running'
                             % (unit, after, ' with ' + ', '.join(sockets) + ' listening' if sockets else ''),
                         changed=after != state, state=after, stdout=said)
    if wanted != 'stopped' and after != 'active':
        module.fail_json(msg='vornsshctl %s left %s %s: the library starts the daemon only while a client '
                             'that needs it (sftpd, shell or rsync) is registered; see "journalctl -u %s" '
                             'otherwise' % (verb, unit, after, unit),
                         changed=after != state, state=after, stdout=said)
    module.exit_json(changed=True, state=after, msg=said.strip())


if __name__ == '__main__':
    main()
