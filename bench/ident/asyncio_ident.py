#!/usr/bin/env python3
"""A minimal ident responder in asyncio, the reference of the ident benchmark: answers each
line with "<line> : USERID : UNIX : <USER>" and keeps the connection, as the project's server
does. Listens on 127.0.0.1:PORT with a backlog of 100 and says "listening" once it does.

asyncio_ident.py PORT [USER]"""

import asyncio
import sys


async def serve(port, user):
    tail = b" : USERID : UNIX : " + user.upper().encode() + b"\r\n"

    async def handle(reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line.endswith(b"\n"):
                    break
                writer.write(line.rstrip(b"\r\n").replace(b"\r", b"") + tail)
                await writer.drain()
        except (ConnectionError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", port, backlog=100)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(serve(int(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else "Pelmor"))
