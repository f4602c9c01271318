"""A stand-in broker for timing start-up: it answers every CONNECT with a
CONNACK that refuses it (not authorised), so that a headless pump ends at
once, having gone from its start to its first CONNECT and back.

    python3 bench/refusing_broker.py PORT
"""
import asyncio
import sys


async def serve(reader, writer):
    try:
        first = await reader.read(2)
        if first and first[0] >> 4 == 1:  # CONNECT
            writer.write(bytes([0x20, 0x02, 0x00, 0x05]))
            await writer.drain()
            await reader.read(1)
    except ConnectionError:
        pass
    finally:
        writer.close()


async def main(port):
    server = await asyncio.start_server(serve, "127.0.0.1", port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
