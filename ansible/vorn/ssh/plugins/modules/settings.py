#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: settings
short_description: Sets the SSH daemon's cipher, key-exchange and MAC lists and the port setting
version_added: "7.2.0"
description:
  - Brings the daemon's C(Ciphers), C(KexAlgorithms) and C(MACs) in C(/etc/ssh/sshd_config) and
    the port setting of C(libvornssh) to the wanted values through C(vornsshctl conf set); the
    module never edits a file itself.
  - Compares the wanted values with C(vornsshctl --json conf) first and writes nothing when they
    are equal (C(changed=false)). A list not given stays as it is.
  - The daemon checks the change (C(sshd -t)) unless I(validate=false); a change it refuses is
    put back at once, nothing is restarted and the task fails with the daemon's words.
  - With I(confirm_timeout) the change is a roll-out that proves a new login before it keeps it -
    the lists are applied through C(vornsshctl conf set --try), started as a service of the host's
    service manager (C(systemd-run)), out of the login session and detached from the task's
    connection; it restarts the daemon and waits. The controller then opens a new SSH connection to
    the host (never a shared ControlMaster connection, whatever the ssh arguments say) and runs
    C(vornsshctl confirm) there. When that login or the confirmation fails, the host puts its
    previous settings back by itself when the time runs out, and the task fails for that host,
    saying what happened.
  - The controller follows the try over new logins with keep-alives, for at most I(confirm_timeout)
    and 30 seconds more. A host it cannot reach by then fails as C(reverted (unconfirmed)) - it puts
    its previous settings back by itself - and the roll-out goes on or stops as C(max_fail_percentage)
    says.
  - Once a try is over, whatever its outcome, the daemon must run and accept connections (an SSH
    greeting at an address that C(sshd -T) names); a host whose daemon does not fails with the
    daemon's state (C(daemon)).
  - A try that waits on the host (begun by a run that did not live to confirm it, or by an
    administrator) is never taken for the settings in place. One of the wanted lists is confirmed
    through a new login, as a first run would confirm it, with or without I(confirm_timeout); one of
    other lists fails the task, saying so; a copy left by a try that no longer runs fails it, naming
    C(vornsshctl try-restore) and C(vornsshctl try-discard).
author:
  - The libvornssh developers (@vorn-platform)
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
      - A named policy that gives all three lists, restricted to what the host's OpenSSH supports
        (C(vornsshctl policy NAME)).
      - Mutually exclusive with I(ciphers), I(kex_algorithms) and I(macs).
    type: str
    choices: [modern, compatible]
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
        authentication, and C(become) without a password; a connection password, a become password
        and a C(-O) in the ssh arguments are refused before anything changes.
      - The host needs C(systemd-run) and C(systemctl) (a host booted with systemd).
    type: int
attributes:
  check_mode:
    description: Can run in check mode and return the changed status without changing anything.
    support: full
  diff_mode:
    description: Returns C(/etc/ssh/sshd_config) before and after (in check mode, as the library's
      rewrite would make it), and the port setting where it changes.
    support: full
  action:
    description: Has an action plugin of the same name, which the roll-out with I(confirm_timeout) needs.
    support: full
notes:
  - Runs C(vornsshctl) on the managed host as root.
  - Use I(confirm_timeout) with C(serial) and C(max_fail_percentage=0) so that a roll-out stops at
    the first host that a change would have locked out.
  - The module owns only the C(Ciphers), C(KexAlgorithms) and C(MACs) lines of C(sshd_config); a
    drop-in under C(Include) that sets one of them first wins over it (M(vorn.ssh.sshd_facts) shows
    where each list the daemon uses comes from).
requirements:
  - vornsshctl (libvornssh 7) on the managed host
seealso:
  - module: vorn.ssh.sshd_facts
'''

EXAMPLES = r'''
- name: Set the daemon's lists
  vorn.ssh.settings:
    ciphers:
      - chacha20-poly1305@openssh.com
      - aes256-gcm@openssh.com
    kex_algorithms: curve25519-sha256,curve25519-sha256@libssh.org
    macs: hmac-sha2-256-etm@openssh.com

# In a play with "serial: 1" and "max_fail_percentage: 0", the roll-out stops at the first host
# where no new login confirms the change.
- name: Apply the modern policy, kept only when a new login confirms it within 60 seconds
  vorn.ssh.settings:
    policy: modern
    confirm_timeout: 60
'''

RETURN = r'''
before:
  description: The settings before the task.
  returned: always
  type: dict
  sample: {"port": 22, "ciphers": "", "kex_algorithms": "", "macs": ""}
after:
  description: The settings after the task, read back from the host (in check mode, what they would
    be). After a try that was not confirmed, the settings the host went back to (or, for
    C(unconfirmed), goes back to), with the port as set.
  returned: always
  type: dict
  sample: {"port": 22, "ciphers": "aes256-gcm@openssh.com", "kex_algorithms": "", "macs": ""}
diff:
  description: C(/etc/ssh/sshd_config) before and after, then the port setting where it changes.
  returned: when the task runs with diff
  type: list
  elements: dict
try:
  description: The try of a roll-out with I(confirm_timeout), or one found waiting on the host.
  returned: when the lists changed with I(confirm_timeout), or a try of the wanted lists waited
  type: dict
  contains:
    outcome:
      description: C(confirmed) (kept), C(reverted) (put back by the host), C(refused) (the daemon
        refused the change, or the try could not start; nothing was restarted), C(unconfirmed) (the
        host gave no answer within the follow's time; it puts the change back by itself), C(left)
        (the host could not put its previous settings back; the copy stays for
        C(vornsshctl try-restore)) or C(unknown) (the try's end could not be read and the file is not
        as before). C(waiting) only when the module runs without its action plugin, or in check mode
        for a try found waiting.
      type: str
      returned: always
      sample: confirmed
    output:
      description: What C(vornsshctl conf set --try) printed.
      type: str
      returned: always
    found:
      description: True for a try that was found waiting on the host, begun before this task.
      type: bool
      returned: when the try was found waiting
    began:
      description: When the try found waiting began (UTC, as C(vornsshctl --json status) gives it).
      type: str
      returned: when the try was found waiting
      sample: "2027-01-03T10:15:02Z"
daemon:
  description: The daemon once the try was over - its real unit, C(state), C(main_pid), C(serves) (it
    runs and an SSH greeting came from C(address)) and, where it does not serve, C(problem).
  returned: when a try ran or was found waiting, unless the host could not be reached to the end
  type: dict
  sample: {"unit": "sshd.service", "state": "active", "main_pid": 812, "serves": true,
           "address": "10.0.0.5 port 22", "problem": null}
'''

import binascii
import hashlib
import os
import shutil
import sys
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_text
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import (
    FOLLOW_MARGIN_SECONDS, SETTING_LISTS, SSHD, STATE_FOLDER, TRY_ENDED, TRY_NOT_RESTARTED, TRY_WAITING,
    VornSshCtl, as_list_text, changed_lists, conf_set_args, config_lists, lists_text, rewritten_config, serving, serving_text,
    settings_record, tried_lists, try_is_wanted, try_output, wanted_settings)

SSHD_CONFIG = '/etc/ssh/sshd_config'
SETTINGS_FILE = '/etc/vorninfo.conf'
POLICIES = ('modern', 'compatible')
# How long a try may take to check and restart before its wait begins.
TRY_START_SECONDS = 120
MAX_TRY_SECONDS = 3600
# Room a try's output needs in the state folder, made sure of before anything changes.
TRY_OUTPUT_ROOM = 64 * 1024
# How long a try that ran out may take to be put back (its timer fires a second after its
# deadline) before the task goes on as a first run would.
RAN_OUT_WAIT_SECONDS = 60

# The try's runner: a service of the service manager (systemd-run), so that the try outlives
# the module and the task's connection, and is out of every login session (no logind
# KillUserProcesses, no hang-up). Its output goes into the state folder, its end is the last
# line there; once the controller has read it (and removed the file), or FOLLOW_MARGIN_SECONDS
# after the try ended, it removes the file and ends.
TRY_RUNNER = r'''
import os, signal, subprocess, sys, time
log, keep, command = sys.argv[1], float(sys.argv[2]), sys.argv[3:]


def stop(number, frame):
    raise SystemExit(128 + number)


signal.signal(signal.SIGTERM, stop)
try:
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW)
    rc = subprocess.call(command, stdin=subprocess.DEVNULL, stdout=fd, stderr=fd)
    os.write(fd, ("\n%s%d\n" % (ENDED, rc)).encode())
    os.fsync(fd)
    deadline = time.monotonic() + keep
    while os.path.exists(log) and time.monotonic() < deadline:
        time.sleep(1)
finally:
    try:
        os.unlink(log)
    except OSError:
        pass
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


def read_bytes(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except (IOError, OSError):
        return None


def digest(data):
    return hashlib.sha256(data).hexdigest() if data is not None else None


def remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def daemon_found(ctl):
    """The daemon as serving() finds it, from vornsshctl status's "daemon"."""
    status, problem = ctl.read_quietly(['status'])
    if status is None:
        return dict(unit='sshd.service', state='unknown', main_pid=None, serves=False, address=None,
                    problem='its state cannot be read: %s' % problem)
    return serving(SSHD, status.get('daemon'))


def end_serving(module, ctl, result, msg=None):
    """Ends the task once a try is over, whatever its outcome: the daemon must run and accept
    connections, or the task fails with the daemon's state first."""
    found = daemon_found(ctl)
    result['daemon'] = found
    if not found['serves']:
        msg = serving_text(found) + ('; ' + msg if msg else '')
    if msg:
        module.fail_json(msg=msg, **result)
    module.exit_json(**result)


class Try(object):
    """A try of the lists, run detached by the service manager."""

    def __init__(self, module, ctl, result, config, port_changed, log=None, unit=None):
        self.module = module
        self.ctl = ctl
        self.result = result
        self.config = config
        self.port_changed = port_changed
        self.systemctl = module.get_bin_path('systemctl')
        name = 'try-' + to_text(binascii.hexlify(os.urandom(8)))
        self.unit = unit or 'vornsshctl-ansible-%s.service' % name
        self.log = log or os.path.join(STATE_FOLDER, name + '.log')

    def fail(self, msg, **extra):
        """Fails the task once the daemon was checked; changed says whether the files are other
        than before."""
        changed = self.port_changed or digest(read_bytes(SSHD_CONFIG)) != digest(self.config)
        self.result.update(extra, changed=changed)
        end_serving(self.module, self.ctl, self.result, msg)

    def prepare(self):
        """The try's output file, with room for it made sure of first: a full /run fails here,
        before anything changed, with the system's own reason."""
        try:
            os.close(open_state_folder())
            fd = os.open(self.log, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        except OSError as e:
            self.fail('cannot start the try: %s: %s' % (STATE_FOLDER, e.strerror or e))
        try:
            os.posix_fallocate(fd, 0, TRY_OUTPUT_ROOM)
            os.ftruncate(fd, 0)
        except OSError as e:
            remove(self.log)
            self.fail('cannot start the try: no room for its output in %s: %s' % (STATE_FOLDER, e.strerror))
        finally:
            os.close(fd)

    def start(self, args, seconds):
        """Starts the try and waits until it waits for its confirmation or ended; returns
        (outcome, output): "waiting", or "confirmed", "reverted" or "refused" for a try that
        ended first."""
        systemd_run = self.module.get_bin_path('systemd-run')
        if not systemd_run or not self.systemctl:
            self.fail('cannot start the try: systemd-run and systemctl are needed on the host, to run the try as a '
                      'service of the service manager')
        self.prepare()
        command = self.ctl.command(args + ['--try', str(seconds)])
        runner = [systemd_run, '--unit', self.unit, '--description', 'vorn.ssh: a try of the SSH daemon\'s lists',
                  '--collect', '--quiet', '--service-type=exec', '--property', 'StandardInput=null',
                  '--setenv', 'LC_ALL=C', '--', sys.executable, '-c', 'ENDED = %r\n' % TRY_ENDED + TRY_RUNNER,
                  self.log, str(FOLLOW_MARGIN_SECONDS + 10)] + command
        rc, out, err = self.module.run_command(runner, environ_update={'LC_ALL': 'C'})
        if rc != 0:
            remove(self.log)
            why = (err or out).strip() or 'systemd-run exit status %d' % rc
            self.fail('cannot start the try through the service manager: %s' % why, cmd=command)
        return self.await_wait(command)

    def await_wait(self, command):
        """Waits until the try waits for its confirmation or ended (see start)."""
        deadline = time.time() + TRY_START_SECONDS
        checked = 0
        while True:
            text = to_text(read_bytes(self.log) or b'', errors='surrogate_or_replace')
            output, status = try_output(text)
            if status is not None:
                remove(self.log)  # read: the runner may end
                if status == 0:
                    return 'confirmed', output
                return ('reverted' if TRY_NOT_RESTARTED in output else 'refused'), output
            if TRY_WAITING in text:
                return 'waiting', output
            now = time.time()
            if now - checked >= 1:
                checked = now
                if not self.runs():
                    output, status = try_output(to_text(read_bytes(self.log) or b'', errors='surrogate_or_replace'))
                    if status is None:
                        remove(self.log)
                        self.fail('the try\'s runner (%s) ended without saying how the try ended; its output: %s'
                                  % (self.unit, output.strip() or 'none'), cmd=command)
                    continue
            if now > deadline:
                # A stopped try puts the previous settings back at once.
                self.module.run_command([self.systemctl, 'stop', self.unit])
                remove(self.log)
                self.fail('the try did not reach its wait within %d seconds and was stopped, which puts the previous '
                          'settings back; its output: %s' % (TRY_START_SECONDS, output.strip()), cmd=command)
            time.sleep(0.2)

    def runs(self):
        rc = self.module.run_command([self.systemctl, 'is-active', '--quiet', self.unit])[0]
        return rc == 0

    def details(self, seconds, port_before):
        """What the action plugin needs to confirm the try and to follow it to its end."""
        return dict(log=self.log, unit=self.unit, seconds=seconds, vornsshctl=self.ctl.path,
                    systemctl=self.systemctl or 'systemctl', python=sys.executable, sshd=SSHD,
                    config_sha256=digest(self.config), port_before=port_before)


def runner_of_waiting_try(module):
    """The log and unit of this collection's runner whose try has not ended, or (None, None): a
    try begun by a run that did not live to confirm it (the controller killed, say)."""
    systemctl = module.get_bin_path('systemctl')
    try:
        names = sorted(os.listdir(STATE_FOLDER))
    except OSError:
        return None, None
    for name in names:
        if not (name.startswith('try-') and name.endswith('.log')) or not systemctl:
            continue
        log = os.path.join(STATE_FOLDER, name)
        unit = 'vornsshctl-ansible-%s.service' % name[:-len('.log')]
        text = to_text(read_bytes(log) or b'', errors='surrogate_or_replace')
        if try_output(text)[1] is None and module.run_command([systemctl, 'is-active', '--quiet', unit])[0] == 0:
            return log, unit
    return None, None


def host_try(module, ctl, conf):
    """The try on the host that a task must not take for a setting in place: (status's "try",
    conf), the try None where there is none. A try that left a copy behind, or one that cannot
    be seen, fails the task; one that ran out is waited for while it is put back, and the task
    then goes on with the settings as they are after it (conf read again)."""
    if conf.get('tried') == []:
        return None, conf
    deadline = time.time() + RAN_OUT_WAIT_SECONDS
    while True:
        status = ctl.read(['status'])
        found = status.get('try') or {}
        state = found.get('state')
        if state == 'none':
            return None, ctl.read(['conf'])
        if state == 'left':
            module.fail_json(
                msg='a try that no longer runs left a copy of %s (%s, begun %s): %s (%s); put it back with '
                    '"vornsshctl try-restore" or remove it with "vornsshctl try-discard" (which keeps the file as '
                    'it is), then run the task again'
                    % (SSHD_CONFIG, lists_text(tried_lists(found)), found.get('began'), found.get('copy'),
                       found.get('reason')),
                changed=False)
        if state != 'pending':
            module.fail_json(msg='cannot tell whether a try of the daemon\'s settings waits on this host: %s'
                                 % (found.get('reason') or 'vornsshctl status names no try'), changed=False)
        if found.get('secondsLeft', 0) > 0:
            return found, conf
        if time.time() > deadline:
            module.fail_json(msg='the try of %s ran out at %s and is still not put back after %d seconds; see '
                                 '"vornsshctl status"'
                                 % (lists_text(tried_lists(found)), found.get('deadline'), RAN_OUT_WAIT_SECONDS),
                             changed=False)
        time.sleep(1)


def config_diff(before, after):
    return dict(before=to_text(before or b'', errors='surrogate_or_replace'),
                after=to_text(after or b'', errors='surrogate_or_replace'),
                before_header=SSHD_CONFIG, after_header=SSHD_CONFIG)


def port_diff(before, after):
    header = 'ssh_port in %s' % SETTINGS_FILE
    return dict(before='ssh_port=%s\n' % before, after='ssh_port=%s\n' % after,
                before_header=header, after_header=header)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            ciphers=dict(type='list', elements='str'),
            kex_algorithms=dict(type='list', elements='str'),
            macs=dict(type='list', elements='str'),
            policy=dict(type='str', choices=list(POLICIES)),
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
    waiting, conf = host_try(module, ctl, ctl.read(['conf']))
    before = settings_record(conf)
    config = read_bytes(SSHD_CONFIG)
    lists = {}
    if policy is not None:
        # "--" ends the options: the name is a word, whatever it begins with.
        resolved = settings_record(ctl.read(['policy', '--', policy]))
        for name, dummy, dummy2, dummy3 in SETTING_LISTS:
            lists[name] = resolved.get(name) or None
    else:
        for name, dummy, dummy2, dummy3 in SETTING_LISTS:
            text, problem = as_list_text(p[name])
            if problem:
                module.fail_json(msg='%s %s' % (name, problem))
            lists[name] = text

    after = wanted_settings(before, port, lists)
    names = changed_lists(before, after)
    port_changes = after['port'] != before['port']
    result = dict(changed=bool(names or port_changes), before=before, after=after)

    def finish(now_config, fail_msg=None):
        """The result of a try with the files as they are now - changed from their bytes, the diff
        real - once the daemon was checked."""
        result['after'] = settings_record(ctl.read(['conf']))
        result['changed'] = result['after']['port'] != before['port'] or digest(now_config) != digest(config)
        if module._diff:
            result['diff'] = diffs(now_config, result['after']['port'])
        end_serving(module, ctl, result, fail_msg)

    def diffs(now_config, now_port):
        shown = [config_diff(config, now_config)]
        if now_port != before['port']:
            shown.append(port_diff(before['port'], now_port))
        return shown

    if waiting is not None:
        tried = tried_lists(waiting)
        if not try_is_wanted(tried, lists, before):
            module.fail_json(msg='a try of other lists (%s) waits for its confirmation on this host until %s: it is not '
                                 'the change this task wants. Confirm it from a new login (vornsshctl confirm) or let '
                                 'it run out - the host then puts its previous settings back by itself - and run the '
                                 'task again' % (lists_text(tried), waiting.get('deadline')), changed=False)
        # Begun by an earlier run that did not live to confirm it: confirmed as that run would
        # have, through a new login. What it replaced is the try's copy, and the settings before
        # are the ones it would put back.
        config = read_bytes(waiting.get('copy'))
        if config is None:
            module.fail_json(msg='cannot read the copy of the try found waiting (%s): %s'
                                 % (waiting.get('copy'), 'see "vornsshctl status"'), changed=False)
        put_back = config_lists(config)
        before = dict(before, **dict((name, put_back[name]) for name in tried))
        result.update(changed=True, before=before)
        result['try'] = dict(outcome='waiting', output='', found=True)
        if module.check_mode:
            module.warn('a try of the wanted lists (%s) waits for its confirmation until %s; a run confirms it through '
                        'a new login' % (lists_text(tried), waiting.get('deadline')))
            if module._diff:
                result['diff'] = diffs(read_bytes(SSHD_CONFIG), after['port'])
            module.exit_json(**result)
        if port_changes:
            # The port cannot be tried: it is set first, on its own.
            ctl.run(conf_set_args(after, [], port))
        log, unit = runner_of_waiting_try(module)
        found = Try(module, ctl, result, config, port_changes, log, unit)
        if log is not None:
            outcome, output = found.await_wait(None)
            result['try'].update(outcome=outcome, output=output)
            if outcome != 'waiting':
                finish(read_bytes(SSHD_CONFIG),
                       None if outcome == 'confirmed' else 'the try found waiting ended before it could be confirmed: '
                                                           '%s' % output.strip())
        else:
            found.log = found.unit = ''  # no runner of this collection's: the follow reads vornsshctl status
        result['try'].update(found.details(int(waiting.get('secondsLeft') or 1), before['port']),
                             began=waiting.get('began'))
        hand_over(module, result, diffs(read_bytes(SSHD_CONFIG), after['port']))

    if not result['changed'] or module.check_mode:
        if result['changed'] and validate:
            # The daemon's verdict on the file as the change would make it, which a real run
            # would hear too; nothing is written.
            ctl.run(conf_set_args(after, names, port if port_changes else None, policy=policy) + ['--dry-run'])
        if module._diff:
            result['diff'] = diffs(rewritten_config(config or b'', after, names), after['port'])
        module.exit_json(**result)

    if seconds is None:
        ctl.run(conf_set_args(after, names, port if port_changes else None, validate, policy))
        now = read_bytes(SSHD_CONFIG)
        result['after'] = settings_record(ctl.read(['conf']))
        if module._diff:
            result['diff'] = diffs(now, result['after']['port'])
        if result['after'] != after:
            module.fail_json(msg='vornsshctl conf set succeeded but the settings read back differ from the wanted '
                                 'ones', **result)
        module.exit_json(**result)

    if port_changes:
        # The port cannot be tried: it is set first, on its own.
        ctl.run(conf_set_args(after, [], port))
    if not names:
        result['after'] = settings_record(ctl.read(['conf']))
        if module._diff:
            result['diff'] = diffs(read_bytes(SSHD_CONFIG), result['after']['port'])
        module.exit_json(**result)
    tried = Try(module, ctl, result, config, port_changes)
    outcome, output = tried.start(conf_set_args(after, names, policy=policy), seconds)
    result['try'] = dict(outcome=outcome, output=output)
    if outcome != 'waiting':
        finish(read_bytes(SSHD_CONFIG),
               None if outcome == 'confirmed' else 'the try ended before it waited for its confirmation: %s'
               % output.strip())
    result['try'].update(tried.details(seconds, before['port']))
    hand_over(module, result, diffs(read_bytes(SSHD_CONFIG), after['port']))


def hand_over(module, result, shown):
    """Returns a try that waits to the action plugin, which confirms it and follows it to its end."""
    if module._diff:
        result['diff'] = shown
    # Ansible would remove the task's temporary folder over the task's connection once the
    # action ends, after the follow: over a connection that the change or a fault cut, that
    # would hang. It goes now, while the connection is known to work.
    if module._tmpdir and os.path.basename(module._tmpdir.rstrip('/')).startswith('ansible-tmp-'):
        shutil.rmtree(module._tmpdir, ignore_errors=True)
        result['_ansible_suppress_tmpdir_delete'] = True
    module.exit_json(**result)


if __name__ == '__main__':
    main()
