#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: settings
short_description: Sets the SSH daemon's cipher, key-exchange and MAC lists and the port setting
version_added: "7.0.0"
description:
  - Brings the daemon's C(Ciphers), C(KexAlgorithms) and C(MACs) in C(/etc/ssh/sshd_config) and
    the port setting of C(libvornssh) to the wanted values through C(vornsshctl conf set); the
    module never edits a file itself.
  - Compares the wanted values with C(vornsshctl --json conf) first and writes nothing when they
    are equal (C(changed=false)). A list not given stays as it is.
  - The daemon checks the change (C(sshd -t)) unless I(validate=false); a change it refuses is
    put back at once, nothing is restarted and the task fails with the daemon's words.
  - With I(confirm_timeout) the change is a roll-out that proves a new login before it keeps it -
    the lists are applied through C(vornsshctl conf set --try), which restarts the daemon and waits
    on the host, detached from the task's connection; the controller then opens a new SSH connection
    to the host (never the task's shared ControlMaster connection) and runs C(vornsshctl confirm)
    there. When that login or the confirmation fails, the host puts its previous settings back by
    itself when the time runs out, and the task fails for that host, saying what happened.
author:
  - The libvornssh developers (@libvornssh)
options:
  ciphers:
    description:
      - The daemon's cipher list, in the order of preference, as a list or as one comma-separated string.
    type: list
    elements: str
  kex_algorithms:
    description:
      - The daemon's key-exchange algorithms, as a list or as one comma-separated string.
    type: list
    elements: str
  macs:
    description:
      - The daemon's MAC algorithms, as a list or as one comma-separated string.
    type: list
    elements: str
  policy:
    description:
      - A named policy (C(modern), C(compatible)) that gives all three lists, restricted to what the
        host's OpenSSH supports (C(vornsshctl policy NAME)).
      - Mutually exclusive with I(ciphers), I(kex_algorithms) and I(macs).
    type: str
  port:
    description:
      - The port setting of C(libvornssh) (C(ssh_port) in C(/etc/vorninfo.conf)), 1 to 65535. A change
        ends the C(shell) client's sessions.
      - With I(confirm_timeout) the port is set first, without a try, since the port cannot be tried;
        only the lists are tried.
    type: int
  validate:
    description:
      - Whether the daemon checks the change (C(sshd -t)) before it is kept. C(false) writes it
        unchecked (C(--no-check)); needed only where OpenSSH's daemon is not installed.
      - Cannot be C(false) together with I(confirm_timeout) - a try is always checked.
    type: bool
    default: true
  confirm_timeout:
    description:
      - Seconds (1 to 3600) that the host waits for the confirmation from a new login before it puts its
        previous settings back by itself. The new login and the confirmation must fit within them,
        so allow for the connection's own time (30 or more is sound).
      - Only the lists are tried; a task that changes none of them needs no confirmation.
      - Works through this collection's action plugin over the C(ssh) connection with key
        authentication (no password), and C(become) without a password.
    type: int
attributes:
  check_mode:
    description: Can run in check mode and return the changed status without changing anything.
    support: full
  diff_mode:
    description: Returns the before and after state in diff mode.
    support: full
  action:
    description: Has an action plugin of the same name, which the roll-out with I(confirm_timeout) needs.
    support: full
notes:
  - Runs C(vornsshctl) on the managed host as root.
  - Use I(confirm_timeout) with C(serial) and C(max_fail_percentage=0) so that a roll-out stops at
    the first host that a change would have locked out.
requirements:
  - vornsshctl (libvornssh 7) on the managed host
seealso:
  - module: vorn.ssh.info
'''

EXAMPLES = r'''
- name: Set the daemon's lists
  vorn.ssh.settings:
    ciphers:
      - chacha20-poly1305@openssh.com
      - aes256-gcm@openssh.com
    kex_algorithms: curve25519-sha256,curve25519-sha256@libssh.org
    macs: hmac-sha2-256-etm@openssh.com

- name: Roll a policy out one host at a time, each kept only when a new login works
  hosts: servers
  serial: 1
  max_fail_percentage: 0
  tasks:
    - name: Apply the modern policy, confirmed from a new login within 60 seconds
      vorn.ssh.settings:
        policy: modern
        confirm_timeout: 60
'''

RETURN = r'''
before:
  description: The settings before the task.
  returned: always
  type: dict
  sample: {"port": 22, "ciphers": "", "kexAlgorithms": "", "macs": ""}
after:
  description: The settings after the task (in check mode, what they would be).
  returned: always
  type: dict
  sample: {"port": 22, "ciphers": "aes256-gcm@openssh.com", "kexAlgorithms": "", "macs": ""}
diff:
  description: The settings before and after, as the daemon's configuration lines.
  returned: when the task runs with diff
  type: dict
try:
  description: The try of a roll-out with I(confirm_timeout).
  returned: when the lists changed with I(confirm_timeout)
  type: dict
  contains:
    outcome:
      description: C(confirmed) (kept), C(reverted) (put back by the host) or C(refused) (the daemon
        refused the change, or the try could not start; nothing was restarted). C(waiting) only when
        the module runs without its action plugin.
      type: str
      returned: always
      sample: confirmed
    output:
      description: What C(vornsshctl conf set --try) printed.
      type: str
      returned: always
'''

import os
import signal
import sys
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import (
    SETTING_LISTS, TRY_NOT_RESTARTED, TRY_WAITING, VornSshCtl, as_list_text, changed_lists,
    conf_set_args, list_text, settings_record, settings_text, wanted_settings)

# Where a detached try's output and exit status are kept until the controller reads them.
STATE_FOLDER = '/run/vornsshctl-ansible'
# How long a try may take to check and restart before its wait begins.
TRY_START_SECONDS = 120
MAX_TRY_SECONDS = 3600

# Runs the try and records its exit status beside its output once it ends.
TRY_RUNNER = r'''
import os, signal, subprocess, sys
signal.signal(signal.SIGHUP, signal.SIG_IGN)
rc = subprocess.call(sys.argv[2:], stdin=subprocess.DEVNULL)
part = sys.argv[1] + ".partial"
fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
os.write(fd, str(rc).encode())
os.fsync(fd)
os.close(fd)
os.rename(part, sys.argv[1])
'''

# Starts the runner in a session of its own, its output into the log, and prints its pid: the
# runner outlives the module and the task's connection, and holds none of the module's pipes.
# Its standard input is /dev/null, whose end is no answer to the try: no line can confirm.
TRY_LAUNCHER = r'''
import os, subprocess, sys
log = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW)
runner = subprocess.Popen([sys.executable, "-c", sys.argv[2]] + sys.argv[3:], stdin=subprocess.DEVNULL,
                          stdout=log, stderr=subprocess.STDOUT, close_fds=True, start_new_session=True, cwd="/")
print(runner.pid)
'''


def open_state_folder():
    """The state folder, made root's and 0700; refused when anyone else may write there."""
    try:
        os.mkdir(STATE_FOLDER, 0o700)
    except OSError:
        pass
    fd = os.open(STATE_FOLDER, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    info = os.fstat(fd)
    if info.st_uid != os.geteuid() or info.st_mode & 0o077:
        os.close(fd)
        raise OSError('%s is not the caller\'s own folder with mode 0700; refusing it' % STATE_FOLDER)
    return fd


def read_text(path):
    try:
        with open(path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')
    except (IOError, OSError):
        return None


def start_try(module, ctl, args, seconds):
    """Starts the try detached and waits until it waits for its confirmation or ends.

    Returns (outcome, output, files): outcome "waiting", or "refused"/"reverted" for a try that
    ended first.
    """
    try:
        folder = open_state_folder()
    except OSError as e:
        module.fail_json(msg='cannot prepare %s: %s' % (STATE_FOLDER, e))
    os.close(folder)
    name = 'try-%d-%s' % (os.getpid(), os.urandom(6).hex())
    log = os.path.join(STATE_FOLDER, name + '.log')
    status = os.path.join(STATE_FOLDER, name + '.rc')
    os.close(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600))
    cmd = ctl.command(args + ['--try', str(seconds)])
    rc, out, err = module.run_command([sys.executable, '-c', TRY_LAUNCHER, log, TRY_RUNNER, status] + cmd,
                                      environ_update={'LC_ALL': 'C'})
    if rc != 0 or not out.strip().isdigit():
        module.fail_json(msg='cannot start the try: %s' % (err.strip() or out.strip()), cmd=cmd)
    runner = int(out.strip())
    files = dict(log=log, status_file=status, seconds=seconds, vornsshctl=ctl.path, command=cmd)
    deadline = time.time() + TRY_START_SECONDS
    while True:
        text = read_text(log) or ''
        if TRY_WAITING in text:
            return 'waiting', text, files
        code = read_text(status)
        if code is not None:
            for path in (log, status):
                os.unlink(path)
            if code.strip() == '0':
                return 'confirmed', text, files
            return ('reverted' if TRY_NOT_RESTARTED in text else 'refused'), text, files
        if time.time() > deadline:
            # An interrupt makes the try put the copy back at once.
            try:
                os.killpg(runner, signal.SIGTERM)
            except OSError:
                pass
            module.fail_json(msg='the try did not reach its wait within %d seconds and was interrupted, which puts '
                                 'the previous settings back; its output: %s' % (TRY_START_SECONDS, text.strip()),
                             changed=True, cmd=cmd)
        time.sleep(0.2)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            ciphers=dict(type='list', elements='str'),
            kex_algorithms=dict(type='list', elements='str'),
            macs=dict(type='list', elements='str'),
            policy=dict(type='str'),
            port=dict(type='int'),
            validate=dict(type='bool', default=True),
            confirm_timeout=dict(type='int'),
        ),
        mutually_exclusive=[('policy', 'ciphers'), ('policy', 'kex_algorithms'), ('policy', 'macs')],
        supports_check_mode=True,
    )
    p = module.params
    port, policy, validate, seconds = p['port'], p['policy'], p['validate'], p['confirm_timeout']
    if port is not None and not 1 <= port <= 65535:
        module.fail_json(msg='port %d is outside 1 to 65535' % port)
    if seconds is not None and not 1 <= seconds <= MAX_TRY_SECONDS:
        module.fail_json(msg='confirm_timeout must be 1 to %d seconds' % MAX_TRY_SECONDS)
    if seconds is not None and not validate:
        module.fail_json(msg='a try is always checked by the daemon: validate=false does not go with confirm_timeout')

    ctl = VornSshCtl(module)
    before = settings_record(ctl.read(['conf']))
    lists = {}
    if policy is not None:
        # "--" ends the options: the name is a word, whatever it begins with.
        resolved = ctl.read(['policy', '--', policy])
        for dummy, json_name, dummy2, dummy3 in SETTING_LISTS:
            lists[json_name] = list_text(resolved.get(json_name)) or None
    else:
        for name, json_name, dummy, dummy2 in SETTING_LISTS:
            text, problem = as_list_text(p[name])
            if problem:
                module.fail_json(msg='%s %s' % (name, problem))
            lists[json_name] = text

    after = wanted_settings(before, port, lists)
    names = changed_lists(before, after)
    port_changes = after['port'] != before['port']
    result = dict(changed=bool(names or port_changes), before=before, after=after)
    if module._diff:
        result['diff'] = dict(before=settings_text(before), after=settings_text(after),
                              before_header='settings (/etc/ssh/sshd_config, ssh_port in /etc/vorninfo.conf)',
                              after_header='settings (/etc/ssh/sshd_config, ssh_port in /etc/vorninfo.conf)')
    if not result['changed'] or module.check_mode:
        module.exit_json(**result)

    if seconds is None:
        ctl.run(conf_set_args(after, names, port if port_changes else None, validate, policy))
    else:
        if port_changes:
            ctl.run(conf_set_args(after, [], port))
        if names:
            outcome, output, files = start_try(module, ctl, conf_set_args(after, names, policy=policy), seconds)
            result['try'] = dict(outcome=outcome, output=output, **files)
            if outcome != 'waiting':
                result['after'] = settings_record(ctl.read(['conf']))
                if outcome != 'confirmed':
                    result['changed'] = port_changes or outcome == 'reverted'
                    module.fail_json(msg='the try ended before it waited for its confirmation: %s'
                                         % output.strip(), **result)
            module.exit_json(**result)

    now = settings_record(ctl.read(['conf']))
    result['after'] = now
    if now != after:
        module.fail_json(msg='vornsshctl conf set succeeded but the settings read back differ from the wanted ones',
                         **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
