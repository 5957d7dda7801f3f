"""Public-key requests that the OpenSSH client never sends, made with paramiko.

Arguments: PORT USER MODE KEY [OTHER]
  forged  signs for KEY's public half with OTHER's private key
  sha1    signs with KEY (RSA) using the SHA-1 "ssh-rsa" algorithm, which the server does not announce
Prints "logged in" or "refused"; waits at most 3 seconds for the answer.
"""
import socket
import sys

import paramiko
from paramiko import auth_handler

port, user, mode, key_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

if mode == "forged":
    other = paramiko.Ed25519Key.from_private_key_file(sys.argv[5])

    class Forged(paramiko.Ed25519Key):
        def sign_ssh_data(self, data, algorithm=None):
            return other.sign_ssh_data(data, algorithm)

    key = Forged(filename=key_file)
else:
    auth_handler.AuthHandler._finalize_pubkey_algorithm = lambda self, key_type: "ssh-rsa"
    key = paramiko.RSAKey.from_private_key_file(key_file)

transport = paramiko.Transport(socket.create_connection(("127.0.0.1", port)))
transport.start_client(timeout=10)
transport.auth_timeout = 3
try:
    transport.auth_publickey(user, key)
    print("logged in")
except paramiko.AuthenticationException:
    print("refused")
transport.close()
