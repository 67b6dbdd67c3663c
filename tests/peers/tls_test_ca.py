#!/usr/bin/python3
"""Makes a throw-away test CA and server certificates for TLS tests.

Usage: tls_test_ca.py <folder>

Writes PEM files into <folder>:
  ca.pem                       the test CA (trusted by the tests)
  server.pem / server.key      signed by the CA, for localhost and 127.0.0.1 / ::1
  wrong_name.pem / .key        signed by the CA, for other.example only
  expired.pem / .key           signed by the CA, for localhost, expired yesterday
  self_signed.pem / .key       for localhost, signed by nobody but itself
and prints the SHA-256 fingerprint of self_signed.pem's DER form.
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def write_key(path, key):
    with open(path, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    os.chmod(path, 0o600)


def write_cert(path, cert):
    with open(path, "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))


def certificate(subject, key, issuer, issuer_key, dns, ips, not_before, not_after, ca=False):
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject))
               .issuer_name(name(issuer))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before)
               .not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    alt = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    if alt:
        builder = builder.add_extension(x509.SubjectAlternativeName(alt), critical=False)
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False), critical=True)
    return builder.sign(issuer_key, hashes.SHA256())


def make_test_ca(folder):
    """Writes the files listed above into `folder`; returns the self-signed
    certificate's SHA-256 fingerprint in hex."""
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    # Each run's CA has a name of its own, so two test CAs (one standing for
    # the system store, one configured) are never taken for each other.
    ca_name = "Kestro Test CA " + os.urandom(6).hex()
    ca = certificate(ca_name, ca_key, ca_name, ca_key, [], [], now - day, now + 30 * day, ca=True)
    write_cert(os.path.join(folder, "ca.pem"), ca)

    servers = {
        "server": (["localhost"], ["127.0.0.1", "::1"], now - day, now + 30 * day),
        "wrong_name": (["other.example"], [], now - day, now + 30 * day),
        "expired": (["localhost"], ["127.0.0.1"], now - 30 * day, now - day),
    }
    for stem, (dns, ips, not_before, not_after) in servers.items():
        key = ec.generate_private_key(ec.SECP256R1())
        cert = certificate(dns[0], key, ca_name, ca_key, dns, ips, not_before, not_after)
        write_cert(os.path.join(folder, stem + ".pem"), cert)
        write_key(os.path.join(folder, stem + ".key"), key)

    key = ec.generate_private_key(ec.SECP256R1())
    self_signed = certificate("localhost", key, "localhost", key, ["localhost"], ["127.0.0.1"], now - day,
                              now + 30 * day)
    write_cert(os.path.join(folder, "self_signed.pem"), self_signed)
    write_key(os.path.join(folder, "self_signed.key"), key)
    return self_signed.fingerprint(hashes.SHA256()).hex()


def main():
    print(make_test_ca(sys.argv[1]))


if __name__ == "__main__":
    main()
