"""A throw-away LDAP directory for the script tests: Debian's slapd run
unprivileged in a scratch folder with a tiny configuration and LDIF, plain
LDAP (StartTLS offered) and LDAPS on free loopback ports, and a certificate
for 127.0.0.1 from a CA made for the run."""

import os
import shutil
import subprocess
import tempfile
import unittest

from wdharness import port_accepts, reserve_port, wait_for

SLAPD = '/usr/sbin/slapd'
SLAPADD = '/usr/sbin/slapadd'
SCHEMA = '/etc/ldap/schema'
MODULES = '/usr/lib/ldap'
BASE = 'dc=example,dc=org'


def make_ca(folder, ip='127.0.0.1'):
    """CA certificate and a server key and certificate for `ip`: their paths."""
    def run(*args):
        subprocess.run(['openssl'] + list(args), check=True, capture_output=True, cwd=folder)
    run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
        '-subj', '/CN=Throw-away test CA', '-keyout', 'ca.key', '-out', 'ca.crt',
        '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign')
    run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
        '-subj', '/CN=%s' % ip, '-keyout', 'server.key', '-out', 'server.csr')
    with open(os.path.join(folder, 'ext.cnf'), 'w') as f:
        f.write('subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' % ip)
    run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
        '-days', '2', '-extfile', 'ext.cnf', '-out', 'server.crt')
    return tuple(os.path.join(folder, n) for n in ('ca.crt', 'server.key', 'server.crt'))


class Slapd:
    """slapd serving `entries` (LDIF text below BASE) on
    ldap://127.0.0.1:plain, ldaps://127.0.0.1:tls, and both again on
    127.0.0.2, where the certificate's name does not fit."""

    def __init__(self, entries):
        if not (os.access(SLAPD, os.X_OK) and os.access(SLAPADD, os.X_OK)):
            raise unittest.SkipTest('slapd is not installed')
        self.tmp = tempfile.mkdtemp(prefix='wdslapd-')
        self.cafile, key, cert = make_ca(self.tmp)
        db = os.path.join(self.tmp, 'db')
        os.mkdir(db)
        self.conf = os.path.join(self.tmp, 'slapd.conf')
        with open(self.conf, 'w') as f:
            f.write('include %s/core.schema\ninclude %s/cosine.schema\n'
                    'include %s/inetorgperson.schema\n' % (SCHEMA, SCHEMA, SCHEMA))
            f.write('modulepath %s\nmoduleload back_mdb\n' % MODULES)
            f.write('pidfile %s/slapd.pid\n' % self.tmp)
            # The scripts search from the empty base.
            f.write('defaultsearchbase %s\n' % BASE)
            f.write('TLSCACertificateFile %s\nTLSCertificateFile %s\nTLSCertificateKeyFile %s\n'
                    % (self.cafile, cert, key))
            f.write('database mdb\nmaxsize 10485760\nsuffix "%s"\nrootdn "cn=admin,%s"\n'
                    'rootpw throwaway\ndirectory %s\n' % (BASE, BASE, db))
        ldif = os.path.join(self.tmp, 'data.ldif')
        with open(ldif, 'w') as f:
            f.write('dn: %s\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n'
                    % BASE)
            f.write(entries)
        subprocess.run([SLAPADD, '-f', self.conf, '-l', ldif], check=True, capture_output=True)
        # Reserved below the ephemeral range, so that no other test's
        # connection or harness takes them before slapd binds.
        self.plain, plainhold = reserve_port()
        self.tls, tlshold = reserve_port(avoid=(self.plain,))
        self.holders = (plainhold, tlshold)
        urls = ' '.join('%s://%s:%d/' % (scheme, ip, port) for ip in ('127.0.0.1', '127.0.0.2')
                        for scheme, port in (('ldap', self.plain), ('ldaps', self.tls)))
        self.log = open(os.path.join(self.tmp, 'slapd.out'), 'wb')
        self.proc = subprocess.Popen([SLAPD, '-d', '0', '-f', self.conf, '-h', urls],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: port_accepts(self.plain) and port_accepts(self.tls)
                        or self.proc.poll() is not None, 20) or self.proc.poll() is not None:
            self.close()
            raise AssertionError('slapd did not start')

    def close(self):
        for holder in self.holders:
            holder.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
