"""Many public-key requests on one connection, sent without waiting for answers, made with paramiko.

Arguments: PORT USER MODE COUNT
  offer       offers COUNT different Ed25519 keys, unsigned
  forged      COUNT signed requests, each with another Ed25519 key and a signature that does not verify
  big-rsa     COUNT signed requests with one 16,384-bit RSA key and a signature that does not verify
Prints "closed" when the server ends the connection within 5 seconds of the last request, else "open".
"""
import os
import socket
import sys
import time

import paramiko
from paramiko.common import cMSG_USERAUTH_REQUEST
from paramiko.message import Message

port, user, mode, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])


def blob(*fields):
    m = Message()
    for f in fields:
        m.add_string(f)
    return m.asbytes()


def mpint(n):
    m = Message()
    m.add_mpint(n)
    return m.asbytes()[4:]


def request(algorithm, key_blob, signature):
    m = Message()
    m.add_byte(cMSG_USERAUTH_REQUEST)
    m.add_string(user)
    m.add_string("ssh-connection")
    m.add_string("publickey")
    m.add_boolean(signature is not None)
    m.add_string(algorithm)
    m.add_string(key_blob)
    if signature is not None:
        m.add_string(signature)
    return m


rsa_modulus = int.from_bytes(b"\xff" + os.urandom(2047), "big") | 1
rsa_blob = blob(b"ssh-rsa", mpint(65537), mpint(rsa_modulus))

transport = paramiko.Transport(socket.create_connection(("127.0.0.1", port)))
transport.start_client(timeout=10)
try:
    transport.auth_none(user)  # asks for the user authentication service
except paramiko.BadAuthenticationType:
    pass
for i in range(count):
    if mode == "big-rsa":
        m = request("rsa-sha2-512", rsa_blob, blob(b"rsa-sha2-512", os.urandom(2048)))
    else:
        key = blob(b"ssh-ed25519", os.urandom(32))
        m = request("ssh-ed25519", key, None if mode == "offer" else blob(b"ssh-ed25519", os.urandom(64)))
    try:
        transport._send_message(m)
    except (EOFError, OSError, socket.error):
        break
deadline = time.time() + 5
while transport.is_active() and time.time() < deadline:
    time.sleep(0.05)
print("open" if transport.is_active() else "closed")
transport.close()
