"""A WebSocket server of Python's websockets library, for the client's tests against a stack
not its own. Listens on 127.0.0.1 (port 0) and prints the port; answers each text with its
length and its first and last 16 characters; pings every --ping-interval seconds and drops
a client whose Pong has not come within --ping-timeout (the library's keep-alive). Runs
until it is killed."""
import argparse
import asyncio

import websockets


async def answer(ws, path=None):
    try:
        async for message in ws:
            if isinstance(message, str):
                await ws.send(f"{len(message)} {message[:16]} {message[-16:]}")
    except websockets.ConnectionClosed:
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ping-interval", type=float, required=True)
    parser.add_argument("--ping-timeout", type=float, required=True)
    args = parser.parse_args()
    async with websockets.serve(answer, "127.0.0.1", 0, ping_interval=args.ping_interval,
                                ping_timeout=args.ping_timeout, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
