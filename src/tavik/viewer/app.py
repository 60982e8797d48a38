"""The viewer's web application: the page, its static files and the JSON API.

Every request must carry the server's token, as the query parameter
"token" or the header "X-Tavik-Token"; others get 403. Only the one log
given at start and the page's own packaged files are served.
"""

from __future__ import annotations

import json
import secrets
from importlib import resources
from typing import Any, Awaitable, Callable

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse, Response
from starlette.routing import Route

import tavik

from .compare import Comparison, compare_routes
from .data import COLUMNS, MAX_PAGE, SUMMARIES, LogClosed, ViewerLog
from .filters import FilterError, parse_rules

__all__ = ["create_app", "new_token", "TOKEN_HEADER"]

TOKEN_HEADER = "x-tavik-token"

# The page's files, by the name it asks for: nothing else is served from disk.
_STATIC = {
    "app.js": "application/javascript; charset=utf-8",
    "style.css": "text/css; charset=utf-8",
    "compare.js": "application/javascript; charset=utf-8",
    "compare.css": "text/css; charset=utf-8",
}

_SECURITY_HEADERS = {
    # The page runs only its own script; log texts can never become code or markup.
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


class _Json(JSONResponse):
    """JSON with non-ASCII escaped: texts from a log may hold lone surrogates, which UTF-8 cannot encode."""

    def render(self, content: Any) -> bytes:
        return json.dumps(content, ensure_ascii=True, allow_nan=False, separators=(",", ":")).encode("ascii")


# What the module raises for a damaged part of a log.
_MODULE_ERRORS = (RuntimeError, ValueError, IndexError, UnicodeError, MemoryError)


def new_token() -> str:
    return secrets.token_urlsafe(24)


def _static_text(name: str) -> str:
    return resources.files("tavik.viewer").joinpath("static", name).read_text(encoding="utf-8")


class _TokenGate:
    """ASGI middleware: 403 for any HTTP request without the right token."""

    def __init__(self, app: Any, token: str):
        self.app = app
        self.token = token.encode()

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] == "http":
            request = Request(scope)
            given = request.query_params.get("token") or request.headers.get(TOKEN_HEADER) or ""
            if not secrets.compare_digest(given.encode("utf-8", "replace"), self.token):
                response = PlainTextResponse("403 Forbidden: this address needs the token tavik printed",
                                             status_code=403, headers=_SECURITY_HEADERS)
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)


def _int(request: Request, name: str, default: int, lo: int, hi: int) -> int:
    text = request.query_params.get(name)
    if text is None or text == "":
        return default
    try:
        value = int(text)
    except ValueError:
        raise _BadRequest(f"'{name}' must be an integer") from None
    return max(lo, min(hi, value))


class _BadRequest(Exception):
    pass


def _error(message: str, status: int = 400, rule: int | None = None) -> JSONResponse:
    return _Json({"error": message, "rule": rule}, status_code=status, headers=_SECURITY_HEADERS)


def create_app(log: ViewerLog, token: str, comparison: Comparison | None = None) -> Any:
    """The ASGI application serving `log`, gated by `token`; `comparison` compares it with another log."""

    def api(handler: Callable[[Request], Any]) -> Callable[[Request], Awaitable[Response]]:
        """A JSON endpoint whose work runs on a worker thread; bad input is a 400 with a message."""

        async def endpoint(request: Request) -> Response:
            try:
                result = await run_in_threadpool(handler, request)
            except FilterError as exc:
                return _error(str(exc), 400, exc.rule)
            except _BadRequest as exc:
                return _error(str(exc))
            except LogClosed:
                return _error("the viewer is shutting down", 503)
            except _MODULE_ERRORS as exc:  # a part of the log the module cannot read
                return _error(f"{type(exc).__name__}: {exc}", 500)
            if isinstance(result, Response):
                return result
            return _Json(result, headers=_SECURITY_HEADERS)

        return endpoint

    def rules_of(request: Request) -> list[dict[str, Any]]:
        return parse_rules(request.query_params.get("filter"))

    def info(request: Request) -> Any:
        return {
            "name": log.name,
            "event_count": log.event_count,
            "tz": log.tz,
            "system": log.reader.system_details(),
            "columns": [{"id": c, "title": t, "default": d} for c, t, d in COLUMNS],
            "relations": list(tavik.RELATIONS[:9]),
            "summaries": list(SUMMARIES),
            "version": str(tavik.__version__),
        }

    def rows(request: Request) -> Any:
        fields = [f for f in (request.query_params.get("columns") or "").split(",") if f]
        if not fields:
            fields = [c for c, _, d in COLUMNS if d]
        return log.rows(rules_of(request), _int(request, "offset", 0, 0, 1 << 62),
                        _int(request, "limit", 100, 0, MAX_PAGE), fields)

    def position(request: Request) -> Any:
        index = _int(request, "event", 0, 0, 1 << 62)
        return {"position": log.position_of(rules_of(request), index)}

    def check(request: Request) -> Any:
        return {"errors": log.check_rules(rules_of(request))}

    def event(request: Request) -> Any:
        try:
            index = int(request.path_params["index"])
        except ValueError:
            raise _BadRequest("the event index must be an integer") from None
        result = log.event(index)
        if result is None:
            return _error(f"no event {index} (the log has {log.event_count})", 404)
        return result

    def processes(request: Request) -> Any:
        return {"processes": log.process_list()}

    def summary(request: Request) -> Any:
        by = request.query_params.get("by", "process")
        if by not in SUMMARIES:
            raise _BadRequest(f"unknown summary '{by}' (valid: {', '.join(SUMMARIES)})")
        return log.summary(rules_of(request), by, _int(request, "top", 500, 0, 100_000))

    def timeline(request: Request) -> Any:
        return log.timeline(rules_of(request), _int(request, "buckets", 120, 1, 400))

    async def page(request: Request) -> Response:
        # The token is URL-safe text; the page's own files are fetched with it.
        html = _static_text("index.html").replace("__TOKEN__", token)
        return Response(html, media_type="text/html; charset=utf-8", headers=_SECURITY_HEADERS)

    async def static(request: Request) -> Response:
        name = request.path_params["name"]
        media = _STATIC.get(name)
        if media is None:
            return PlainTextResponse("404 Not Found", status_code=404, headers=_SECURITY_HEADERS)
        return Response(_static_text(name), media_type=media, headers=_SECURITY_HEADERS)

    routes = [
        Route("/", page),
        Route("/static/{name}", static),
        Route("/api/info", api(info)),
        Route("/api/rows", api(rows)),
        Route("/api/position", api(position)),
        Route("/api/check", api(check)),
        Route("/api/event/{index}", api(event)),
        Route("/api/processes", api(processes)),
        Route("/api/summary", api(summary)),
        Route("/api/timeline", api(timeline)),
        *compare_routes(comparison, api, _error),
    ]
    app = Starlette(routes=routes)
    return _TokenGate(app, token)
