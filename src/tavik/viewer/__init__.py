"""A local web viewer for one log: ``tavik view LOG``.

`ViewerLog` answers the JSON API on an open log, `create_app` is the ASGI
application (page, static files, API, token gate) and `serve` runs it with
uvicorn. The page itself lives in ``static/`` and uses no network but this
server.
"""

from __future__ import annotations

from .app import create_app, new_token
from .data import COLUMNS, ViewerLog
from .server import ServerError, bind, serve

__all__ = ["COLUMNS", "ServerError", "ViewerLog", "bind", "create_app", "new_token", "serve"]
