"""A deterministic corpus of Sigma rule files shaped like a public Windows rule set.

No public rule set is at hand offline, so the load benchmark writes its own:
a few thousand files with the metadata public rules carry (description,
references, authors, dates, tags, false positives, sometimes `related`),
spread over the log sources such a set has (process creations first, then
registry, file and image events, network, and many sources the hunt does not
take: scripts, pipes, DNS, services), with the usual detection shapes:
selections as maps or lists of maps, value lists, modifier chains (`contains`,
`endswith`, `startswith`, `all`, `windash`, `re`, `cidr`, `exists`,
`base64offset`, `wide`, `fieldref`, `expand`), keyword lists and conditions
with `1 of`, `all of`, `not` and parentheses. A few files are what a real
folder also holds: an empty file, one that is not valid YAML, a document that
is not a rule, an alias bomb.

    python3 bench/sigma_corpus.py OUT_DIR [--rules N] [--seed N]
"""

from __future__ import annotations

import argparse
import json
import random
import re
import uuid
from pathlib import Path

BS = "\\"

TOOLS = ["powershell", "pwsh", "cmd", "wscript", "cscript", "mshta", "rundll32", "regsvr32", "certutil", "bitsadmin",
         "schtasks", "wmic", "net", "net1", "whoami", "msbuild", "installutil", "psexec", "procdump", "vssadmin",
         "bcdedit", "reg", "sc", "curl", "ftp", "tasklist", "nltest", "dsquery", "adfind", "rclone", "forfiles",
         "msiexec", "odbcconf", "regasm", "regsvcs", "cmstp", "hh", "esentutl", "expand", "extrac32", "findstr",
         "mavinject", "msdt", "pcalua", "presentationhost", "wuauclt", "diskshadow", "ntdsutil", "csc", "jsc"]
PARENTS = ["winword", "excel", "powerpnt", "outlook", "onenote", "mspub", "explorer", "services", "svchost",
           "wmiprvse", "w3wp", "sqlservr", "httpd", "nginx", "tomcat9", "java", "node", "teams", "slack"]
FLAGS = [" -enc ", " -EncodedCommand ", " -nop ", " -w hidden ", " -ep bypass ", "DownloadString", "IEX",
         "/transfer", "-urlcache", "delete shadows", "/create ", "comsvcs", "MiniDump", "lsass", "sekurlsa",
         "/c ", "http://", "https://", "\\\\", ".ps1", "FromBase64String", "Invoke-Expression", "Net.WebClient",
         "/s /q", "shadowcopy", "resize shadowstorage", "/set {default}", "recoveryenabled no", "/grant",
         "Add-MpPreference", "-ExclusionPath", "Set-MpPreference", "DisableRealtimeMonitoring", "/node:",
         "process call create", "/format:", "javascript:", "vbscript:", "RunHTMLApplication", "DllRegisterServer",
         "/i:http", "scrobj.dll", "-decode", "-decodehex", "--no-check-certificate", "config --ignore-existing"]
DIRS = ["\\Temp\\", "\\AppData\\Local\\Temp\\", "\\AppData\\Roaming\\", "\\Users\\Public\\", "\\ProgramData\\",
        "\\Windows\\Tasks\\", "\\Start Menu\\Programs\\Startup\\", "\\Downloads\\", "\\PerfLogs\\",
        "\\Windows\\Temp\\", "\\Desktop\\", "\\$Recycle.Bin\\", "\\Windows\\System32\\Tasks\\", "\\Fonts\\"]
EXTENSIONS = ["exe", "dll", "ps1", "psm1", "vbs", "vbe", "hta", "bat", "cmd", "js", "jse", "lnk", "scr", "sys", "wsf",
              "iso", "img", "vhd", "one", "chm", "cpl", "xll", "iqy", "slk"]
KEYS = ["\\CurrentVersion\\Run", "\\CurrentVersion\\RunOnce", "\\Services\\", "\\Image File Execution Options\\",
        "\\Winlogon\\", "\\Policies\\Explorer\\Run", "\\Environment\\", "\\Classes\\CLSID\\", "\\Shell\\Open\\Command",
        "\\Control\\Lsa\\", "\\Windows Defender\\Exclusions\\", "\\SilentProcessExit\\", "\\AppInit_DLLs",
        "\\Terminal Server\\", "\\Print\\Monitors\\", "\\NetworkProvider\\Order", "\\Office\\16.0\\Excel\\Security",
        "\\Explorer\\User Shell Folders", "\\Control\\SafeBoot\\", "\\Microsoft\\Windows NT\\CurrentVersion\\Windows"]
DETAILS = ["DWORD (0x00000000)", "DWORD (0x00000001)", "DWORD (0x00000002)", "DWORD (0x00000004)", "powershell",
           "rundll32", "\\AppData\\", "\\Temp\\", "mshta", "javascript:", "%COMSPEC%", "cmd.exe /c"]
DLLS = ["dbghelp", "dbgcore", "vaultcli", "samlib", "wmiutils", "clr", "clrjit", "mscoree", "amsi", "comsvcs",
        "wininet", "winhttp", "taskschd", "system.management.automation", "vbscript", "jscript", "scrrun", "msxml3"]
PORTS = [4444, 5555, 1337, 8080, 8443, 3389, 5985, 5986, 445, 139, 22, 23, 21, 9001, 9030, 9050, 6667, 53, 443, 80]
HOSTS = [".ngrok.io", ".trycloudflare.com", "pastebin.com", "raw.githubusercontent.com", ".duckdns.org", "transfer.sh",
         "api.telegram.org", ".onion", "discord.com/api/webhooks", "anonfiles.com", "mega.nz", "portmap.io"]
SYLLABLES = ["ka", "lo", "ren", "vi", "mar", "tes", "su", "dan", "el", "ir", "na", "bo", "quin", "za", "rho", "mi",
             "the", "ul", "gar", "fen", "ost", "li", "vak", "to"]
WORDS = ["suspicious", "execution", "via", "potential", "abuse", "of", "persistence", "using", "lateral", "movement",
         "credential", "dumping", "defense", "evasion", "download", "remote", "script", "process", "child", "spawned",
         "unusual", "encoded", "hidden", "service", "scheduled", "task", "registry", "modification", "binary",
         "proxy", "exfiltration", "discovery", "injection", "shadow", "copy", "deletion", "tampering", "launch"]
TACTICS = ["execution", "persistence", "privilege_escalation", "defense_evasion", "credential_access", "discovery",
           "lateral_movement", "collection", "command_and_control", "exfiltration", "impact"]
STATUSES = ["stable", "test", "test", "test", "experimental"]
LEVELS = ["informational", "low", "medium", "medium", "high", "high", "high", "critical"]
FALSEPOSITIVES = ["Unknown", "Legitimate administrative activity", "Software installers",
                  "Some legitimate applications may use this technique", "Penetration tests",
                  "Administrative scripts that use the same command line"]

# Log sources and their share of the rule set: (share, logsource, kind). Kinds the hunt takes first.
SOURCES = [
    (44, {"category": "process_creation", "product": "windows"}, "pc"),
    (8, {"category": "registry_set", "product": "windows"}, "reg"),
    (2, {"category": "registry_event", "product": "windows"}, "reg"),
    (1, {"category": "registry_add", "product": "windows"}, "reg"),
    (1, {"category": "registry_delete", "product": "windows"}, "reg"),
    (7, {"category": "file_event", "product": "windows"}, "file"),
    (1, {"category": "file_delete", "product": "windows"}, "file"),
    (1, {"category": "file_rename", "product": "windows"}, "file"),
    (1, {"category": "file_access", "product": "windows"}, "file"),
    (5, {"category": "image_load", "product": "windows"}, "img"),
    (3, {"category": "network_connection", "product": "windows"}, "net"),
    (6, {"category": "ps_script", "product": "windows"}, "script"),
    (1, {"category": "ps_module", "product": "windows"}, "script"),
    (1, {"category": "pipe_created", "product": "windows"}, "pipe"),
    (2, {"category": "dns_query", "product": "windows"}, "dns"),
    (1, {"category": "create_remote_thread", "product": "windows"}, "thread"),
    (1, {"category": "process_access", "product": "windows"}, "access"),
    (1, {"category": "driver_load", "product": "windows"}, "img"),
    (5, {"product": "windows", "service": "security"}, "service"),
    (3, {"product": "windows", "service": "system"}, "service"),
    (2, {"product": "windows", "service": "powershell"}, "keywords"),
    (1, {"product": "windows", "service": "application"}, "keywords"),
    (1, {"product": "windows", "service": "windefend"}, "service"),
]


class Corpus:
    def __init__(self, seed: int) -> None:
        self.rnd = random.Random(seed)

    def pick(self, items: list, lo: int = 1, hi: int = 1) -> list:
        return self.rnd.sample(items, min(len(items), self.rnd.randint(lo, hi)))

    def name(self) -> str:
        return "".join(self.rnd.choice(SYLLABLES) for _ in range(self.rnd.randint(2, 3))).capitalize()

    def person(self) -> str:
        return f"{self.name()} {self.name()}"

    def uid(self) -> str:
        return str(uuid.UUID(int=self.rnd.getrandbits(128), version=4))

    def sentence(self, lo: int = 6, hi: int = 18) -> str:
        text = " ".join(self.rnd.choice(WORDS) for _ in range(self.rnd.randint(lo, hi)))
        return text[0].upper() + text[1:] + "."

    # -- detection items by kind -------------------------------------------------------------

    def values(self, kind: str) -> tuple[str, list]:
        r = self.rnd
        if kind == "pc":
            rare = r.random()
            if rare < 0.03:  # switches written with any dash
                return ("CommandLine|contains|windash",
                        [" -" + w + " " for w in self.pick(["enc", "nop", "w", "ep", "c", "f", "urlcache"], 1, 3)])
            if rare < 0.035:
                return ("CommandLine|base64offset|contains", self.pick(["IEX", "Invoke-", "http", "cmd /c"], 1, 3))
            if rare < 0.037:
                return ("CommandLine|wide|base64offset|contains", self.pick(["IEX", "Invoke-", "http"], 1, 2))
            if rare < 0.04:
                return ("ParentImage|exists", [False])
            if rare < 0.045:
                return ("CommandLine|cased|contains", self.pick(["-EncodedCommand", "FromBase64String"], 1, 2))
            if rare < 0.05:
                return ("CommandLine|re|i", [r"\s-[a-z]{1,3}\s+[A-Za-z0-9+/=]{40,}"])
            return r.choice([
                ("Image|endswith", [BS + t + ".exe" for t in self.pick(TOOLS, 1, 6)]),
                ("OriginalFileName", [t.upper() + ".EXE" for t in self.pick(TOOLS, 1, 4)]),
                ("CommandLine|contains", self.pick(FLAGS, 1, 10)),
                ("CommandLine|contains|all", self.pick(FLAGS, 2, 4)),
                ("ParentImage|endswith", [BS + p + ".exe" for p in self.pick(PARENTS, 1, 8)]),
                ("CommandLine|endswith", [" " + t for t in self.pick(FLAGS, 1, 3)]),
                ("CommandLine|re", [r"(?i)\\" + r.choice(TOOLS) + r"[0-9]{1,3}\.(exe|dll)\s+-[a-z]{2,}"]),
                ("Image|contains", self.pick(DIRS, 1, 4)),
                ("CurrentDirectory|startswith", ["C:" + d for d in self.pick(DIRS, 1, 2)]),
                ("IntegrityLevel", self.pick(["High", "System", "S-1-16-12288", "S-1-16-16384"], 1, 2)),
                ("User|contains", self.pick(["AUTHORI", "AUTORI", "SYSTEM", "NETWORK SERVICE"], 1, 3)),
                ("Hashes|contains", ["SHA256=" + "%064x" % r.getrandbits(256) for _ in range(r.randint(1, 5))]),
            ])
        if kind == "reg":
            return r.choice([
                ("TargetObject|contains", self.pick(KEYS, 1, 5)),
                ("TargetObject|endswith", [BS + w for w in self.pick(["Debugger", "ImagePath", "Start", "Userinit",
                                                                      "Shell", "DisableAntiSpyware", "EnableLUA"],
                                                                     1, 3)]),
                ("Details|contains", self.pick(DETAILS, 1, 4)),
                ("Details", self.pick(DETAILS[:4], 1, 1)),
                ("EventType", ["SetValue"]),
                ("Image|endswith", [BS + t + ".exe" for t in self.pick(TOOLS, 1, 5)]),
            ])
        if kind == "file":
            return r.choice([
                ("TargetFilename|contains", self.pick(DIRS, 1, 5)),
                ("TargetFilename|endswith", ["." + e for e in self.pick(EXTENSIONS, 1, 8)]),
                ("TargetFilename|startswith", ["C:" + d for d in self.pick(DIRS, 1, 3)]),
                ("TargetFilename|re", [r"\\[a-f0-9]{8}\.(" + "|".join(self.pick(EXTENSIONS, 2, 4)) + ")$"]),
                ("Image|endswith", [BS + t + ".exe" for t in self.pick(TOOLS, 1, 6)]),
            ])
        if kind == "img":
            return r.choice([
                ("ImageLoaded|endswith", [BS + d + ".dll" for d in self.pick(DLLS, 1, 6)]),
                ("ImageLoaded|contains", self.pick(DIRS, 1, 3)),
                ("Image|endswith", [BS + t + ".exe" for t in self.pick(TOOLS, 1, 6)]),
                ("Signed", ["false"]),
            ])
        if kind == "net":
            return r.choice([
                ("DestinationPort", [str(p) for p in self.pick(PORTS, 1, 6)]),
                ("DestinationHostname|endswith", self.pick(HOSTS, 1, 6)),
                ("DestinationIp|cidr", self.pick(["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                                  "169.254.0.0/16", "::1/128", "fe80::/10"], 1, 4)),
                ("Initiated", ["true"]),
                ("Image|endswith", [BS + t + ".exe" for t in self.pick(TOOLS, 1, 6)]),
            ])
        if kind == "script":
            return ("ScriptBlockText|contains", self.pick(FLAGS + ["Get-WmiObject", "Add-Type", "[Reflection."], 1, 5))
        if kind == "pipe":
            return ("PipeName|startswith", ["\\" + self.name().lower() for _ in range(r.randint(1, 6))])
        if kind == "dns":
            return ("QueryName|endswith", self.pick(HOSTS, 1, 6))
        if kind == "thread":
            return ("StartModule|endswith", [BS + d + ".dll" for d in self.pick(DLLS, 1, 3)])
        if kind == "access":
            return r.choice([("TargetImage|endswith", ["\\lsass.exe"]),
                             ("GrantedAccess", self.pick(["0x1010", "0x1410", "0x143a", "0x1fffff"], 1, 3))])
        return r.choice([
            ("EventID", [r.choice([4624, 4625, 4688, 4697, 4698, 4720, 5140, 5145, 7045, 1102])]),
            ("ServiceFileName|contains", self.pick(FLAGS, 1, 4)),
            ("ObjectName|endswith", [BS + w for w in self.pick(["ntds.dit", "SAM", "SYSTEM", "SECURITY"], 1, 2)]),
        ])

    def selection(self, kind: str) -> object:
        r = self.rnd
        items = {}
        for _ in range(r.randint(1, 3)):
            key, values = self.values(kind)
            items[key] = values[0] if len(values) == 1 and r.random() < 0.7 else values
        if r.random() < 0.12:  # a list of maps: any of them
            other_key, other_values = self.values(kind)
            return [items, {other_key: other_values}]
        return items

    def detection(self, kind: str) -> dict:
        r = self.rnd
        if kind == "keywords":
            return {"keywords": self.pick(FLAGS, 1, 6), "condition": "keywords"}
        shape = r.random()
        det: dict = {}
        if shape < 0.35:
            det["selection"] = self.selection(kind)
            if r.random() < 0.5:
                det["filter"] = self.selection(kind)
                det["condition"] = "selection and not filter"
            else:
                det["condition"] = "selection"
        else:
            names = [f"selection_{w}" for w in self.pick(["img", "cli", "parent", "susp", "path", "ext", "key",
                                                          "data", "flags", "tool"], 2, 4)]
            for n in names:
                det[n] = self.selection(kind)
            filters = [f"filter_main_{w}" for w in self.pick(["system", "generic", "legit", "null"], 0, 2)]
            optional = [f"filter_optional_{w}" for w in self.pick(["vendor", "updater", "defender"], 0, 2)]
            for n in filters + optional:
                det[n] = self.selection(kind) if not n.endswith("null") else {"Image": None}
            quant = r.choice(["all of selection_*", "1 of selection_*",
                              f"{names[0]} and 1 of selection_*" if len(names) > 2 else "all of selection_*",
                              f"({names[0]} or {names[1]}) and {names[-1]}"])
            cond = quant
            if filters:
                cond += " and not 1 of filter_main_*"
            if optional:
                cond += " and not 1 of filter_optional_*"
            det["condition"] = cond
        if r.random() < 0.005:
            det["selection_ref"] = {"Image|fieldref": "ParentImage"}
            det["condition"] = f"({det['condition']}) and selection_ref"
        if r.random() < 0.005:
            det["selection_placeholder"] = {"User|expand": "%Admins%"}
            det["condition"] = f"({det['condition']}) or selection_placeholder"
        return det

    def rule(self, index: int) -> tuple[str, dict]:
        r = self.rnd
        shares = [s for s, _, _ in SOURCES]
        _, logsource, kind = r.choices(SOURCES, weights=shares)[0]
        title = " ".join(self.rnd.choice(WORDS) for _ in range(r.randint(3, 8))).title()
        rule: dict = {"title": title, "id": self.uid()}
        if r.random() < 0.2:
            rule["related"] = [{"id": self.uid(), "type": r.choice(["derived", "obsolete", "similar"])}]
        rule["status"] = r.choice(STATUSES)
        rule["description"] = " ".join(self.sentence() for _ in range(r.randint(1, 3)))
        rule["references"] = [f"https://{self.name().lower()}.example/{self.name().lower()}/{r.randint(1, 99999)}"
                              for _ in range(r.randint(1, 4))]
        rule["author"] = ", ".join(self.person() for _ in range(r.randint(1, 3)))
        year = r.randint(2017, 2024)
        rule["date"] = f"{year}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}"
        if r.random() < 0.6:
            rule["modified"] = f"{year + r.randint(1, 2)}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}"
        rule["tags"] = [f"attack.{t}" for t in self.pick(TACTICS, 1, 2)] + [
            f"attack.t{r.randint(1001, 1620)}" + (f".{r.randint(1, 12):03d}" if r.random() < 0.5 else "")
            for _ in range(r.randint(1, 3))]
        rule["logsource"] = dict(logsource)
        rule["detection"] = self.detection(kind)
        rule["falsepositives"] = self.pick(FALSEPOSITIVES, 1, 3)
        rule["level"] = r.choice(LEVELS)
        folder = logsource.get("category") or logsource.get("service")
        return f"{folder}/{kind}_{index:05d}.yml", rule


def _yaml_scalar(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    text = str(value)
    if _PLAIN.fullmatch(text) and not _RESERVED.fullmatch(text):
        return text  # titles, ids, tags, dates and levels are written bare
    # Single quotes as rule authors write them: backslashes stay as they are.
    return "'" + text.replace("'", "''") + "'"


# Texts that read back as themselves when written without quotes.
_PLAIN = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_ .,()/+-]*[A-Za-z0-9_.)]|[A-Za-z0-9_]")
# ... except numbers, booleans and null (a date stays a date, as rule authors write it).
_RESERVED = re.compile(r"[0-9.]+|true|false|null|yes|no|on|off|~", re.IGNORECASE)


def _yaml(value: object, indent: int = 0) -> list[str]:
    """Block YAML in the layout of hand-written rules (4-space indents, lists under their key)."""
    pad = " " * indent
    lines: list[str] = []
    if isinstance(value, dict):
        for k, v in value.items():
            if isinstance(v, (dict, list)) and v:
                lines.append(f"{pad}{k}:")
                lines += _yaml(v, indent + 4)
            elif k == "description" and len(str(v)) > 100:
                lines.append(f"{pad}{k}: |")
                words, line = str(v).split(), ""
                for w in words:
                    if len(line) + len(w) > 90:
                        lines.append(f"{pad}    {line.rstrip()}")
                        line = ""
                    line += w + " "
                lines.append(f"{pad}    {line.rstrip()}")
            else:
                lines.append(f"{pad}{k}: {_yaml_scalar(v) if not isinstance(v, (dict, list)) else json.dumps(v)}")
    else:
        assert isinstance(value, list)
        for item in value:
            if isinstance(item, dict):
                sub = _yaml(item, indent + 2)
                lines.append(f"{pad}- {sub[0].lstrip()}")
                lines += sub[1:]
            else:
                lines.append(f"{pad}- {_yaml_scalar(item)}")
    return lines


ODD_FILES = {
    "misc/empty.yml": "",
    "misc/not_yaml.yml": "title: broken\ndetection: [unclosed\n",
    "misc/not_a_rule.yml": "# a list of names some rules share\nnames:\n    - one\n    - two\n",
    "misc/alias_bomb.yml": "a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                           "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                           "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
                           "title: bomb\nlogsource: {product: windows, category: process_creation}\n"
                           "detection: {sel: {Image: *f}, condition: sel}\n",
}


def write_corpus(out: Path, n: int = 3000, seed: int = 26) -> list[Path]:
    """Writes `n` rule files (and the few odd ones) under `out`; returns their paths."""
    corpus = Corpus(seed)
    paths = []
    for i in range(n):
        rel, rule = corpus.rule(i)
        path = out / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("\n".join(_yaml(rule)) + "\n", encoding="utf-8")
        paths.append(path)
    for rel, text in ODD_FILES.items():
        path = out / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        paths.append(path)
    return paths


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--rules", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=26)
    args = ap.parse_args()
    paths = write_corpus(args.out, args.rules, args.seed)
    print(f"{len(paths)} files, {sum(p.stat().st_size for p in paths) / 1e6:.1f} MB under {args.out}")


if __name__ == "__main__":
    main()
