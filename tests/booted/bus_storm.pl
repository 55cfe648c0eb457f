#!/usr/bin/perl
# SPDX-License-Identifier: MIT
# Run as an unprivileged user inside the booted bed: opens connections to the system bus that
# never authenticate, one after another, for at most SECONDS or until killed, keeping the newest
# 200 open: past 64 incomplete connections the bus daemon drops its oldest one, which may be a
# peer's that was still authenticating. Prints how many it opened.
#   bus_storm.pl SECONDS
use strict;
use warnings;
use Socket;

my $until = time + $ARGV[0];
my $opened = 0;
my @open;
$SIG{TERM} = sub { print "$opened\n"; exit 0; };
while (time < $until && $opened < 2_000_000) {
    socket(my $s, PF_UNIX, SOCK_STREAM, 0) or next;
    connect($s, pack_sockaddr_un("/run/dbus/system_bus_socket")) or next;
    push @open, $s;
    $opened++;
    shift @open while @open > 200;
}
print "$opened\n";
