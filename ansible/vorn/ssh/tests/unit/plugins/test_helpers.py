# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT
"""The collection's pure helpers: what the modules compare and which words reach vornsshctl, the
daemon's file as the library's rewrite makes it, and the command line of the new login that must
never share the task's connection."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import unittest

# The collection is imported as Ansible imports it: through its collection loader, from the
# folder that holds ansible_collections/vorn/ssh (as ansible-test's own unit tests do).
from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

_AnsibleCollectionFinder(paths=[os.path.abspath(os.path.join(os.path.dirname(__file__), *['..'] * 6))])._install()

from ansible_collections.vorn.ssh.plugins.action.settings import (  # noqa: E402
    NewLoginError, new_login_command, parse_report)
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import (  # noqa: E402
    as_list_text, changed_lists, conf_set_args, failure_message, list_text, rewritten_config, settings_record,
    snake_case, try_output, wanted_settings)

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


if __name__ == '__main__':
    unittest.main()
