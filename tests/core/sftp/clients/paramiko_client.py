"""paramiko's SFTP client for client-matrix: pipelined writes, prefetching reads.

Run from the folder that holds src/ and back/; prints the listing of up/.
Arguments: PORT USER PASSWORD REMOVED (the file under up/ to remove at the end).
"""
import os
import sys

import paramiko

port, user, password, removed = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

transport = paramiko.Transport(("127.0.0.1", port))
transport.connect(username=user, password=password)
sftp = paramiko.SFTPClient.from_transport(transport)


def upload(local, remote):
    with open(local, "rb") as src, sftp.open(remote, "wb") as dst:
        dst.set_pipelined(True)
        while chunk := src.read(32768):
            dst.write(chunk)


def download(remote, local):
    with sftp.open(remote, "rb") as src, open(local, "wb") as dst:
        src.prefetch()
        dst.write(src.read())


sftp.mkdir("up")
upload("src/big", "up/big")
download("up/big", "back/big")
for top, dirs, files in os.walk("src/tree"):
    rel = os.path.relpath(top, "src")
    sftp.mkdir("up/" + rel)
    os.makedirs("back/" + rel, exist_ok=True)
    for name in files:
        upload(f"{top}/{name}", f"up/{rel}/{name}")
        download(f"up/{rel}/{name}", f"back/{rel}/{name}")
for entry in sftp.listdir_attr("up"):
    print(entry)
sftp.rename("up/big", "up/renamed")
sftp.remove("up/" + removed)
sftp.close()
transport.close()
