# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT
"""The collection's pure helpers: what the modules compare and which words reach vornsshctl, the
daemon's file as the library's rewrite makes it and its reader reads it, when a try found waiting
is the task's own, whether a daemon serves, how a followed try ended, and the command line of the
new login that must never share the task's connection."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import shutil
import socket
import tempfile
import threading
import unittest

# The collection is imported as Ansible imports it: through its collection loader, from the
# folder that holds ansible_collections/vorn/ssh (as ansible-test's own unit tests do).
from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

_AnsibleCollectionFinder(paths=[os.path.abspath(os.path.join(os.path.dirname(__file__), *['..'] * 6))])._install()

from ansible_collections.vorn.ssh.plugins.action.settings import (  # noqa: E402
    ActionModule, NewLoginError, new_login_command, parse_report)
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import (  # noqa: E402
    as_list_text, changed_lists, conf_set_args, config_lists, failure_message, list_text, lists_text,
    rewritten_config, serving, serving_text, settings_record, snake_case, tried_lists, try_is_wanted, try_output,
    wanted_settings)

BEFORE = {'port': 22, 'ciphers': 'aes256-gcm@openssh.com', 'kex_algorithms': '', 'macs': 'hmac-sha2-256'}


class ListsAndComparison(unittest.TestCase):

    def test_list_forms(self):
        cases = [
            (None, (None, None)),
            (['a', 'b'], ('a,b', None)),
            ('a,b', ('a,b', None)),
            ([' a ', 'b,c'], ('a,b,c', None)),
            (['a', ''], (None, 'holds an empty name')),
            ('a,,b', (None, 'holds an empty name')),
            ([], (None, 'holds an empty name')),
        ]
        for given, expected in cases:
            self.assertEqual(as_list_text(given), expected, given)

    def test_json_lists_become_the_daemons_lines(self):
        # vornsshctl's JSON gives each list as an array of names; the modules compare and write the line.
        conf = {'version': 1, 'port': 22, 'ciphers': ['aes256-gcm@openssh.com', 'aes128-ctr'], 'kexAlgorithms': [],
                'macs': ['+hmac-sha2-512', 'hmac-sha1']}
        self.assertEqual(settings_record(conf), {'port': 22, 'ciphers': 'aes256-gcm@openssh.com,aes128-ctr',
                                                 'kex_algorithms': '', 'macs': '+hmac-sha2-512,hmac-sha1'})
        self.assertEqual(list_text(['a']), 'a')
        self.assertEqual(list_text([]), '')
        self.assertEqual(list_text(None), '')

    def test_only_differing_lists_are_written(self):
        after = wanted_settings(BEFORE, None, {'ciphers': 'aes256-gcm@openssh.com', 'kex_algorithms': None,
                                               'macs': 'hmac-sha2-512'})
        self.assertEqual(changed_lists(BEFORE, after), ['macs'])
        self.assertEqual(conf_set_args(after, ['macs']), ['conf', 'set', '--macs', 'hmac-sha2-512'])

    def test_same_names_in_another_order_is_a_change(self):
        # The order is the daemon's preference.
        after = wanted_settings(dict(BEFORE, ciphers='a,b'), None, {'ciphers': 'b,a'})
        self.assertEqual(changed_lists(dict(BEFORE, ciphers='a,b'), after), ['ciphers'])

    def test_nothing_wanted_changes_nothing(self):
        after = wanted_settings(BEFORE, 22, {'ciphers': None, 'kex_algorithms': None, 'macs': None})
        self.assertEqual(after, BEFORE)
        self.assertEqual(changed_lists(BEFORE, after), [])

    def test_conf_set_words(self):
        after = wanted_settings(BEFORE, 2222, {'kex_algorithms': 'curve25519-sha256'})
        cases = [
            (dict(names=['kex_algorithms'], port=2222), ['conf', 'set', '--port', '2222', '--kex', 'curve25519-sha256']),
            (dict(names=['kex_algorithms'], validate=False), ['conf', 'set', '--kex', 'curve25519-sha256', '--no-check']),
            (dict(names=['kex_algorithms'], policy='modern'), ['conf', 'set', '--policy', 'modern']),
            # The port alone: no list and no policy reaches the command.
            (dict(names=[], port=2222, policy='modern'), ['conf', 'set', '--port', '2222']),
        ]
        for kwargs, expected in cases:
            names = kwargs.pop('names')
            self.assertEqual(conf_set_args(after, names, **kwargs), expected, kwargs)

    def test_settings_record_has_snake_case_names(self):
        conf = {'port': 2222, 'ciphers': ['a'], 'kexAlgorithms': ['k'], 'macs': None, 'effective': {}}
        self.assertEqual(settings_record(conf), {'port': 2222, 'ciphers': 'a', 'kex_algorithms': 'k', 'macs': ''})

    def test_facts_have_snake_case_keys(self):
        status = {'clients': [{'key': 'shell', 'signalsNothing': False, 'sessions': [{'pid': 1}]}],
                  'settings': {'kexAlgorithms': 'k'}, 'effectiveError': None,
                  'effective': {'kexAlgorithms': {'value': 'k', 'from': 'main file'}}}
        self.assertEqual(snake_case(status), {
            'clients': [{'key': 'shell', 'signals_nothing': False, 'sessions': [{'pid': 1}]}],
            'settings': {'kex_algorithms': 'k'}, 'effective_error': None,
            'effective': {'kex_algorithms': {'value': 'k', 'from': 'main file'}}})

    def test_try_output_and_its_end(self):
        cases = [
            ('sshd -t accepts\nLog in anew\n', ('sshd -t accepts\nLog in anew\n', None)),
            # Under a terminal the lines end in CRLF: the end is still found, and only there.
            ('Confirmed: the new settings stay.\r\n\r\nvorn.ssh runner: exit status 0\r\n',
             ('Confirmed: the new settings stay.\n', 0)),
            ('not confirmed\n\nvorn.ssh runner: exit status 1\n', ('not confirmed\n', 1)),
            ('vorn.ssh runner: exit status \n', ('', None)),
            ('', ('', None)),
        ]
        for text, expected in cases:
            self.assertEqual(try_output(text), expected, text)

    def test_failure_message_carries_the_reason(self):
        cases = [
            ((['vornsshctl', 'register', 'a b', 'x'], 2, '', 'vornsshctl register a b x: the key "a b" holds a blank\n'),
             'vornsshctl register a b x failed (usage error): vornsshctl register a b x: the key "a b" holds a blank'),
            ((['vornsshctl', 'start'], 1, 'some output\n', ''), 'vornsshctl start failed (exit status 1): some output'),
            ((['vornsshctl', 'stop'], 1, '', ''), 'vornsshctl stop failed (exit status 1)'),
        ]
        for args, expected in cases:
            self.assertEqual(failure_message(*args), expected)


class RewrittenConfig(unittest.TestCase):
    """The file check mode shows: the library's rewrite as its manual states it."""

    def test_rewrite_rule(self):
        after = dict(BEFORE, ciphers='c1,c2', kex_algorithms='k1', macs='m1')
        cases = [
            ('one list: its line on top, its old two-word lines gone, the rest byte for byte',
             b'Port 22\nCiphers old\n\n# comment\nMACs hmac\n', ['ciphers'],
             b'Ciphers c1,c2\nPort 22\n\n# comment\nMACs hmac\n'),
            ('the lines that are not two words of that spelling stay',
             b'ciphers low\nCiphers x # note\nCiphers x \n#Ciphers x\nCiphersX y\nCiphers\n', ['ciphers'],
             b'Ciphers c1,c2\nciphers low\nCiphers x # note\nCiphers x \n#Ciphers x\nCiphersX y\nCiphers\n'),
            ('blanks and tabs around the words, a Match block and a last line without its end',
             b'  Ciphers\ta\nMatch all\n\tCiphers b\nCiphers c', ['ciphers'],
             b'Ciphers c1,c2\nMatch all\n'),
            ('several lists: on top in the order Ciphers, KexAlgorithms, MACs, whatever the names\' order',
             b'MACs old\nKexAlgorithms old\nCiphers old\nHostKey k\n', ['macs', 'ciphers'],
             b'Ciphers c1,c2\nMACs m1\nKexAlgorithms old\nHostKey k\n'),
            ('no list: the same bytes', b'Ciphers old\n', [], b'Ciphers old\n'),
            ('an empty file gains the lines', b'', ['kex_algorithms'], b'KexAlgorithms k1\n'),
        ]
        for what, config, names, expected in cases:
            self.assertEqual(rewritten_config(config, after, names), expected, what)


class FakeConnection(object):

    def __init__(self, **options):
        self.options = options

    def get_option(self, name):
        if name not in self.options:
            raise KeyError(name)
        return self.options[name]


class FakePlayContext(object):
    remote_addr = 'fallback.example'
    password = None


class NewLogin(unittest.TestCase):

    def command(self, **options):
        base = dict(host='127.0.1.3', port=22, remote_user='root', private_key_file='/keys/id',
                    ssh_args='-C -o ControlMaster=auto -o ControlPersist=60s', ssh_common_args='',
                    ssh_extra_args='-o Ciphers=aes128-ctr', timeout=10, ssh_executable='ssh', password=None)
        base.update(options)
        return new_login_command(FakeConnection(**base), FakePlayContext(), "'/usr/bin/vornsshctl' confirm")

    @staticmethod
    def first(cmd, option):
        """The value ssh takes for an option: the first one given."""
        for i, word in enumerate(cmd):
            if word == '-o' and cmd[i + 1].split('=', 1)[0].lower() == option.lower():
                return cmd[i + 1].split('=', 1)[1]
        return None

    @staticmethod
    def control_path(cmd):
        """The shared connection's socket ssh uses: the last -S overrides every -o ControlPath."""
        options = cmd[:cmd.index('--')]
        paths = [options[i + 1] for i, word in enumerate(options) if word == '-S']
        return paths[-1] if paths else NewLogin.first(cmd, 'ControlPath')

    def test_never_shares_the_tasks_connection(self):
        cases = [
            dict(ssh_args='-o ControlMaster=auto -o ControlPersist=60s -o ControlPath=/tmp/cp-%h'),
            dict(ssh_args='-oControlMaster=yes', ssh_common_args='-o ControlPath=/tmp/other'),
            # -S and -M override earlier options wherever they stand.
            dict(ssh_common_args='-S /tmp/cp/%C'),
            dict(ssh_args='-M -S /tmp/cp/master', ssh_extra_args='-S/tmp/cp/other'),
            dict(ssh_args='', ssh_common_args='-F /etc/ssh/ssh_config -M'),
        ]
        for options in cases:
            cmd = self.command(**options)
            self.assertEqual(self.control_path(cmd), 'none', cmd)
            self.assertEqual(cmd[-5:-3], ['-S', 'none'], cmd)
            self.assertEqual(self.first(cmd, 'ControlMaster'), 'no', cmd)
            self.assertEqual(self.first(cmd, 'BatchMode'), 'yes', cmd)
            # A host that stops answering ends the login within the keep-alives' time.
            self.assertEqual(self.first(cmd, 'ServerAliveInterval'), '5', cmd)

    def test_a_command_to_a_shared_connection_is_refused(self):
        refused = ['-O exit', '-Ocheck', '-qO stop', '-C -o ControlPath=/tmp/x -O forward']
        for words in refused:
            with self.assertRaises(NewLoginError, msg=words):
                self.command(ssh_extra_args=words)
        # "O" as an option's argument, or after "--", is no -O.
        for words in ('-o Ciphers=aes128-ctr', '-i /keys/O', '-l O', '-iO', '-E /tmp/O.log'):
            self.command(ssh_common_args=words)

    def test_uses_the_connections_own_settings(self):
        cmd = self.command()
        self.assertEqual(cmd[-3:], ['--', '127.0.1.3', "'/usr/bin/vornsshctl' confirm"])
        self.assertEqual(self.first(cmd, 'Port'), '22')
        self.assertEqual(self.first(cmd, 'User'), '"root"')
        self.assertEqual(self.first(cmd, 'IdentityFile'), '"/keys/id"')
        # The client's own restrictions take part: the new login is the one the host must accept.
        self.assertEqual(self.first(cmd, 'Ciphers'), 'aes128-ctr')

    def test_host_falls_back_and_is_never_an_option(self):
        cmd = self.command(host=None)
        self.assertEqual(cmd[-2], 'fallback.example')
        cmd = self.command(host='-oProxyCommand=touch /tmp/x')
        self.assertEqual(cmd[-3:-1], ['--', '-oProxyCommand=touch /tmp/x'])

    def test_password_logins_are_refused(self):
        with self.assertRaises(NewLoginError):
            self.command(password='secret')


class FollowReport(unittest.TestCase):

    def test_report_among_other_output(self):
        line = 'vorn.ssh follow: {"state": "ended", "log": "a\\nb\\n"}'
        cases = [
            (line + '\n', {'state': 'ended', 'log': 'a\nb\n'}),
            # Under a terminal (ssh -tt, become) every line ends in CRLF, and become says its word first.
            ('BECOME-SUCCESS-abc\r\n\r\n' + line + '\r\n', {'state': 'ended', 'log': 'a\nb\n'}),
            ('no report\n', None),
            ('vorn.ssh follow: {"state": \r\n', None),
            ('vorn.ssh follow: []\n', None),
        ]
        for out, expected in cases:
            self.assertEqual(parse_report(out.encode()), expected, out)


class TriedLists(unittest.TestCase):
    """When a try that waits on the host is the task's own change."""

    def test_a_try_is_the_tasks_own_only_for_exactly_the_wanted_lists(self):
        current = dict(BEFORE, ciphers='c1,c2', macs='m1')  # the host holds the tried lists already
        cases = [
            ('the try of the one list wanted', {'ciphers': 'c1,c2'}, {'ciphers': 'c1,c2'}, True),
            ('a policy: every list wanted, one of them tried, the others in place', {'ciphers': 'c1,c2'},
             {'ciphers': 'c1,c2', 'kex_algorithms': '', 'macs': 'm1'}, True),
            ('another value of the list', {'ciphers': 'c1,c2'}, {'ciphers': 'c2,c1'}, False),
            ('a list tried that the task leaves alone', {'ciphers': 'c1,c2', 'macs': 'm1'}, {'ciphers': 'c1,c2'},
             False),
            ('a wanted list neither tried nor in place', {'ciphers': 'c1,c2'},
             {'ciphers': 'c1,c2', 'kex_algorithms': 'k9'}, False),
            ('the task wants nothing the try tries', {'macs': 'm1'}, {}, False),
        ]
        for what, tried, wanted, expected in cases:
            wanted = dict({'ciphers': None, 'kex_algorithms': None, 'macs': None}, **wanted)
            self.assertEqual(try_is_wanted(tried, wanted, current), expected, what)

    def test_status_lists_become_lines(self):
        found = {'state': 'pending', 'lists': {'ciphers': ['a', 'b'], 'kexAlgorithms': ['k']}}
        self.assertEqual(tried_lists(found), {'ciphers': 'a,b', 'kex_algorithms': 'k'})
        self.assertEqual(lists_text(tried_lists(found)), 'Ciphers a,b, KexAlgorithms k')
        self.assertEqual(tried_lists({'state': 'left'}), {})


class ConfigReader(unittest.TestCase):
    """The settings a try found waiting goes back to, read from its copy as the library reads them."""

    def test_reading_rule(self):
        cases = [
            ('plain lines', b'Ciphers a,b\nKexAlgorithms k\nMACs m\n',
             {'ciphers': 'a,b', 'kex_algorithms': 'k', 'macs': 'm'}),
            ('any letter case, the first line wins, a comment cut, blanks around',
             b'  ciphers\ta # first\nCiphers b\nMACS m\n', {'ciphers': 'a', 'kex_algorithms': '', 'macs': 'm'}),
            ('commented out, three words, a form of its own', b'#Ciphers x\nCiphers a b\nCiphers=c\nMACs m\n',
             {'ciphers': '', 'kex_algorithms': '', 'macs': 'm'}),
            ('a two-word Match ends it; one of more words does not',
             b'Match user x y\nCiphers a\nMatch all\nMACs m\n', {'ciphers': 'a', 'kex_algorithms': '', 'macs': ''}),
            ('no file', None, {'ciphers': '', 'kex_algorithms': '', 'macs': ''}),
            ('CRLF line ends and a value cut to 1023 characters', b'Ciphers ' + b'x' * 1100 + b'\r\n',
             {'ciphers': 'x' * 1023, 'kex_algorithms': '', 'macs': ''}),
        ]
        for what, config, expected in cases:
            self.assertEqual(config_lists(config), expected, what)

    def test_the_rewrite_reads_back_as_written(self):
        after = dict(BEFORE, ciphers='c1,c2', kex_algorithms='k1', macs='m1')
        config = b'Include /etc/ssh/sshd_config.d/*.conf\nciphers old\nMACs old # note\nMatch all\nCiphers z\n'
        for names in (['ciphers'], ['macs', 'kex_algorithms'], ['ciphers', 'kex_algorithms', 'macs']):
            read = config_lists(rewritten_config(config, after, names))
            for name in names:
                self.assertEqual(read[name], after[name], names)


class Serving(unittest.TestCase):
    """Whether a daemon serves: its unit's state, and an SSH greeting where sshd -T says it listens."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def sshd(self, out, status=0):
        """A stand-in for "sshd -T" that prints out."""
        path = os.path.join(self.folder, 'sshd')
        with open(path, 'w') as f:
            f.write('#!/bin/sh\ncat <<"EOF"\n%sEOF\nexit %d\n' % (out, status))
        os.chmod(path, 0o755)
        return path

    def listener(self, greeting):
        """A loopback port that answers each connection with greeting; its number."""
        server = socket.socket()
        server.bind(('127.0.0.1', 0))
        server.listen(4)
        self.addCleanup(server.close)

        def answer():
            while True:
                try:
                    connection = server.accept()[0]
                except OSError:
                    return
                connection.sendall(greeting)
                connection.close()

        threading.Thread(target=answer, daemon=True).start()
        return server.getsockname()[1]

    def closed_port(self):
        probe = socket.socket()
        probe.bind(('127.0.0.1', 0))
        port = probe.getsockname()[1]
        probe.close()
        return port

    def test_serving_needs_a_running_unit_and_a_greeting(self):
        active = {'unit': 'ssh.service', 'state': 'active', 'mainPid': 812, 'sockets': []}
        greets = self.listener(b'SSH-2.0-OpenSSH_9.2p1\r\n')
        mute = self.listener(b'HTTP/1.0 400\r\n')
        cases = [
            ('active and greeting at the second address',
             active, 'port 22\nlistenaddress 127.0.0.1:%d\nlistenaddress 127.0.0.1:%d\n' % (self.closed_port(), greets),
             0, True, None),
            ('a wildcard is tried at the loopback address', active, 'listenaddress 0.0.0.0:%d\n' % greets, 0, True, None),
            ('failed', dict(active, state='failed', mainPid=0), 'listenaddress 127.0.0.1:%d\n' % greets, 0, False,
             'it does not run'),
            ('no state known', None, 'listenaddress 127.0.0.1:%d\n' % greets, 0, False, 'it does not run'),
            ('active, but nothing listens', active, 'listenaddress 127.0.0.1:%d\n' % self.closed_port(), 0, False,
             'nothing answers at 127.0.0.1 port'),
            ('active, but no SSH greeting', active, 'listenaddress 127.0.0.1:%d\n' % mute, 0, False,
             'no SSH greeting'),
            ('the daemon refuses its configuration', active, 'line 3: Bad SSH2 cipher spec\n', 255, False,
             'sshd -T refuses its configuration: line 3: Bad SSH2 cipher spec'),
            ('a socket that starts it listens', dict(active, state='inactive', mainPid=0,
                                                     sockets=[{'unit': 'ssh.socket', 'state': 'active'}]),
             'listenaddress 127.0.0.1:%d\n' % greets, 0, True, None),
        ]
        for what, daemon, out, status, serves, problem in cases:
            found = serving(self.sshd(out, status), daemon, probe_seconds=1)
            self.assertEqual(found['serves'], serves, what)
            if problem is None:
                self.assertIsNone(found['problem'], what)
                self.assertIn('answers at 127.0.0.1 port %d' % greets, serving_text(found), what)
            else:
                self.assertIn(problem, found['problem'], what)
                self.assertIn('and does not serve new logins: ', serving_text(found), what)
                self.assertIn(problem, serving_text(found), what)
        self.assertEqual(serving_text(serving(self.sshd(''), dict(active, state='failed', mainPid=0))),
                         'ssh.service is failed and does not serve new logins: it does not run')


class FollowedOutcome(unittest.TestCase):
    """How a followed try ended, from the follow's last report on the host."""

    def test_outcomes(self):
        sha = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'  # of an empty file
        runner = {'log': '/run/vornsshctl-ansible/try-1.log', 'config_sha256': sha}
        found = {'log': '', 'config_sha256': sha, 'began': '2027-01-03T10:00:00Z'}
        last = {'began': '2027-01-03T10:00:00Z', 'how': 'not confirmed within 20 seconds', 'by': 'the service manager',
                'result': 'the previous configuration is back'}

        def status(state, **ended):
            return {'try': {'state': state, 'last': dict(last, **ended) if ended else None}}

        cases = [
            ('the runner\'s end: 0', runner,
             {'state': 'ended', 'log': 'Confirmed: the new settings stay.\n\nvorn.ssh runner: exit status 0\n'},
             False, 'confirmed'),
            ('the runner\'s end: 1', runner, {'state': 'ended', 'log': 'not confirmed\n\nvorn.ssh runner: exit status 1\n'},
             False, 'reverted'),
            ('the runner\'s end unseen, the file changed', runner, {'state': 'gone', 'config': 'eA=='}, False,
             'unknown'),
            ('a put-back that failed leaves a copy', runner,
             {'state': 'ended', 'log': 'x\nvorn.ssh runner: exit status 1\n', 'status': status('left')}, False,
             'left'),
            ('no runner: the host\'s record says put back', found, {'state': 'over', 'status': status(
                'none', outcome='put back')}, False, 'reverted'),
            ('no runner: the host\'s record says confirmed', found, {'state': 'over', 'status': status(
                'none', outcome='confirmed')}, True, 'confirmed'),
            ('no runner: the record is of another try', found, {'state': 'over', 'status': status(
                'none', outcome='put back', began='2027-01-03T09:00:00Z')}, False, 'unknown'),
        ]
        for what, tried, report, confirmed, expected in cases:
            self.assertEqual(ActionModule._outcome(report, tried, confirmed)[0], expected, what)  # pylint: disable=protected-access


if __name__ == '__main__':
    unittest.main()
