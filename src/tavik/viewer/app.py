"""The viewer's web application: the page, its static files and the JSON API.

Every request must carry the server's token, as the query parameter
"token" or the header "X-Tavik-Token"; others get 403. Only the one log
given at start and the page's own packaged files are served.
"""

from __future__ import annotations

import json
import os
import secrets
import shutil
from importlib import resources
from typing import Any, Awaitable, Callable

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.background import BackgroundTask
from starlette.responses import FileResponse, JSONResponse, PlainTextResponse, Response
from starlette.routing import Route

import tavik
from tavik import vocabulary

from .data import COLUMN_IDS, COLUMNS, EVENT_CLASSES, EXPORT_FORMATS, MAX_PAGE, SUMMARIES, LogChanged, LogClosed, ViewerLog
from .graph import GraphError
from .filters import FilterError, parse_rules, rules_key
from .jobs import Abandoned, Jobs, ShuttingDown, Superseded
from .compare import Comparison, compare_routes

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
        self.jobs: Jobs | None = None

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
    if len(text) > 30:
        raise _BadRequest(f"'{name}' must be an integer")
    try:
        value = int(text)
    except ValueError:
        raise _BadRequest(f"'{name}' must be an integer") from None
    return max(lo, min(hi, value))


class _BadRequest(Exception):
    pass


def _error(message: str, status: int = 400, rule: int | None = None, **extra: Any) -> JSONResponse:
    return _Json({"error": message, "rule": rule, **extra}, status_code=status, headers=_SECURITY_HEADERS)


def _rules(request: Request) -> list[dict[str, Any]]:
    """The request's filter rules, then an Exclude rule per event class in its "hide" list."""
    rules = parse_rules(request.query_params.get("filter"))
    hide = [c for c in (request.query_params.get("hide") or "").split(",") if c]
    for name in hide:
        if name not in EVENT_CLASSES:
            raise _BadRequest(f"unknown event class '{name}' (valid: {', '.join(EVENT_CLASSES)})")
    rules += [{"field": "event_class", "relation": "is", "value": name, "action": "exclude"}
              for name in sorted(set(hide))]
    return rules


def _sort(request: Request) -> tuple[str, bool] | None:
    """The table order: "sort" is a column id, after "-" for descending; absent for event order."""
    text = request.query_params.get("sort") or ""
    if not text:
        return None
    column = text.lstrip("-")
    if column not in COLUMN_IDS:
        raise _BadRequest(f"cannot sort by '{column}'")
    if column == "event_index" and not text.startswith("-"):
        return None
    return column, text.startswith("-")


def create_app(log: ViewerLog, token: str, comparison: Comparison | None = None, *, jobs: Jobs | None = None) -> Any:
    """The ASGI application serving `log`, gated by `token`; `comparison` compares it with another log.

    Long work runs through `jobs` (made here when not given); its
    shutdown() stops that work at once.
    """
    jobs = jobs or Jobs()

    def answer(endpoint: Callable[[Request], Awaitable[Any]]) -> Callable[[Request], Awaitable[Response]]:
        """A JSON endpoint; bad input is a 400 with a message, the log's troubles a clear error."""

        async def respond(request: Request) -> Response:
            try:
                result = await endpoint(request)
            except FilterError as exc:
                return _error(str(exc), 400, exc.rule)
            except _BadRequest as exc:
                return _error(str(exc))
            except (LogClosed, ShuttingDown):
                return _error("the viewer is shutting down", 503)
            except LogChanged as exc:
                return _error(str(exc), 409)
            except Superseded:
                return _error("superseded by a newer request of the page", 409, superseded=True)
            except Abandoned:
                return _error("the request was abandoned", 409, superseded=True)
            except _MODULE_ERRORS as exc:  # a part of the log the module cannot read
                return _error(f"{type(exc).__name__}: {exc}", 500)
            if isinstance(result, Response):
                return result
            return _Json(result, headers=_SECURITY_HEADERS)

        return respond

    def cheap(handler: Callable[[Request], Any]) -> Callable[[Request], Awaitable[Response]]:
        """An endpoint whose short work runs on a thread of the request pool."""
        async def endpoint(request: Request) -> Any:
            return await run_in_threadpool(handler, request)
        return answer(endpoint)

    async def long(request: Request, kind: str, key: Any, work: Callable[[Any], Any]) -> Any:
        """Long work through the job table (see jobs.py), keyed by what determines its result."""
        return await jobs.run((kind, key), work, page=request.query_params.get("view"), kind=kind,
                              receive=request.receive)

    def info(request: Request) -> Any:
        return {
            "name": log.name,
            "event_count": log.event_count,
            "tz": log.tz,
            "system": log.reader.system_details(),
            "columns": [{"id": c, "title": t, "default": d} for c, t, d in COLUMNS],
            "relations": list(vocabulary.relation_names()),
            "summaries": list(SUMMARIES),
            "classes": list(EVENT_CLASSES),
            "version": str(tavik.__version__),
        }

    async def rows(request: Request) -> Any:
        rules, sort = _rules(request), _sort(request)
        fields = [f for f in (request.query_params.get("columns") or "").split(",") if f]
        if not fields:
            fields = [c for c, _, d in COLUMNS if d]
        offset = _int(request, "offset", 0, 0, 1 << 62)
        limit = _int(request, "limit", 100, 0, MAX_PAGE)
        view = await long(request, "view", (rules_key(rules), sort),
                          lambda cancel: log.sorted_view(rules, sort, cancel))
        return await run_in_threadpool(log.page, view, offset, limit, fields)

    async def position(request: Request) -> Any:
        rules, sort = _rules(request), _sort(request)
        index = _int(request, "event", 0, 0, 1 << 62)
        return {"position": await long(request, "position", (rules_key(rules), sort, index),
                                       lambda cancel: log.position_of(rules, index, sort, cancel))}

    async def positions(request: Request) -> Any:
        rules, sort = _rules(request), _sort(request)
        text = request.query_params.get("events") or ""
        try:
            events = [int(x) for x in text.split(",") if x and len(x) < 20][:10_000]
        except ValueError:
            raise _BadRequest("'events' must be event indices separated by commas") from None
        return {"positions": await long(request, "positions", (rules_key(rules), sort, tuple(events)),
                                        lambda cancel: log.positions(rules, events, sort, cancel))}

    async def find(request: Request) -> Any:
        rules, sort = _rules(request), _sort(request)
        text = request.query_params.get("text") or ""
        start = _int(request, "from", -1, -1, 1 << 62)
        forward = request.query_params.get("direction", "next") != "previous"
        found = await long(request, "find", (rules_key(rules), sort, text, start, forward),
                           lambda cancel: log.find(rules, text, start, forward, sort, cancel))
        return {"position": found}

    def check(request: Request) -> Any:
        return {"errors": log.check_rules(parse_rules(request.query_params.get("filter")))}

    def event(request: Request) -> Any:
        text = request.path_params["index"]
        try:
            index = int(text) if len(text) < 30 else None
        except ValueError:
            index = None
        if index is None:
            raise _BadRequest("the event index must be an integer")
        result = log.event(index)
        if result is None:
            return _error(f"no event {index} (the log has {log.event_count})", 404)
        return result

    async def processes(request: Request) -> Any:
        return {"processes": await long(request, "processes", "", lambda cancel: log.process_list(cancel))}

    async def summary(request: Request) -> Any:
        rules = _rules(request)
        by = request.query_params.get("by", "process")
        if by not in SUMMARIES:
            raise _BadRequest(f"unknown summary '{by}' (valid: {', '.join(SUMMARIES)})")
        top = _int(request, "top", 500, 0, 100_000)
        return await long(request, "summary", (rules_key(rules), by, top),
                          lambda cancel: log.summary(rules, by, top, cancel))

    async def timeline(request: Request) -> Any:
        rules = _rules(request)
        buckets = _int(request, "buckets", 120, 1, 400)
        return await long(request, "timeline", (rules_key(rules), buckets),
                          lambda cancel: log.timeline(rules, buckets, cancel))

    async def graph(request: Request) -> Any:
        root = _int(request, "process", -1, -1, 1 << 32)
        children = request.query_params.get("children", "1") != "0"
        try:
            return await long(request, "graph", (root, children), lambda cancel: log.graph(root, children, cancel))
        except GraphError as exc:
            raise _BadRequest(str(exc)) from None

    async def export(request: Request) -> Response:
        rules = _rules(request)
        fmt = request.query_params.get("format", "csv")
        if fmt not in EXPORT_FORMATS:
            raise _BadRequest(f"unknown export format '{fmt}' (valid: {', '.join(EXPORT_FORMATS)})")
        path = await long(request, "export", (rules_key(rules), fmt), lambda cancel: log.export(rules, fmt, cancel))
        name = os.path.splitext(log.name)[0] + ("-filtered" if rules else "") + EXPORT_FORMATS[fmt]
        # The file is sent once and removed; a second download writes it again.
        return FileResponse(path, filename=name, headers=_SECURITY_HEADERS,
                            background=BackgroundTask(shutil.rmtree, os.path.dirname(path), ignore_errors=True))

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
        Route("/api/info", cheap(info)),
        Route("/api/rows", answer(rows)),
        Route("/api/position", answer(position)),
        Route("/api/positions", answer(positions)),
        Route("/api/find", answer(find)),
        Route("/api/check", cheap(check)),
        Route("/api/event/{index}", cheap(event)),
        Route("/api/processes", answer(processes)),
        Route("/api/summary", answer(summary)),
        Route("/api/timeline", answer(timeline)),
        Route("/api/graph", answer(graph)),
        Route("/api/export", answer(export)),
        *compare_routes(comparison, cheap, _error),
    ]
    app = Starlette(routes=routes)
    gate = _TokenGate(app, token)
    gate.jobs = jobs
    return gate
