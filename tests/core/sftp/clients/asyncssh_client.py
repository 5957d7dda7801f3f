"""asyncssh's SFTP client for client-matrix: block sizes of 16 KiB to 256 KiB with 128 requests
in flight, and makedirs() of relative paths.

Run from the folder that holds src/ and back/; prints the listing of up/.
Arguments: PORT USER PASSWORD REMOVED (the file under up/ to remove at the end).
"""
import asyncio
import filecmp
import sys

import asyncssh

port, user, password, removed = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


async def main():
    async with asyncssh.connect("127.0.0.1", port, username=user, password=password,
                                known_hosts=None, client_keys=None) as conn:
        async with conn.start_sftp_client() as sftp:
            await sftp.makedirs("up/deep/er")
            await sftp.makedirs("up/deep/er", exist_ok=True)
            for block in (16384, 65536, 262144):
                await sftp.put("src/big", "up/big", block_size=block, max_requests=128)
                await sftp.get("up/big", "back/big", block_size=block, max_requests=128)
                if not filecmp.cmp("src/big", "back/big", shallow=False):
                    sys.exit(f"download with block_size {block} differs")
            await sftp.put("src/tree", "up/tree", recurse=True)
            await sftp.get("up/tree", "back/tree", recurse=True)
            await sftp.rmdir("up/deep/er")
            await sftp.rmdir("up/deep")
            for name in await sftp.listdir("up"):
                print(name)
            await sftp.rename("up/big", "up/renamed")
            await sftp.remove("up/" + removed)


asyncio.run(main())
