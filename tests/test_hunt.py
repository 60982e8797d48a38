"""Sigma rules over logs: loading, the field mapping, hit lists and the command."""

import json
import struct
import textwrap

import pytest
from conftest import real_captures
from test_cli import run_tavik

import _tavik_core
from tavik import hunt as H
from tavik.testing import EVENT_CLASS_FILE_SYSTEM as FS
from tavik.testing import EVENT_CLASS_NETWORK as NET
from tavik.testing import EVENT_CLASS_PROCESS as PROC
from tavik.testing import EVENT_CLASS_REGISTRY as REG
from tavik.testing import PmlWriter, write_log
from tavik.testing import details_fs as dfs
from tavik.testing import details_network as dn
from tavik.testing import details_process as dp
from tavik.testing import details_registry as dr

ACCESS_DENIED = 0xC0000022


def _utf16z(text):
    return (text + "\0").encode("utf-16le")


def build_log(path):
    """Events made to match, or just miss, the rules below; `marks` names each event."""
    w = PmlWriter()
    marks = {}

    def proc(pid, image, cmd="", parent=0, parent_pid=4, user="HOST\\bob", integrity="Medium"):
        return w.add_process(pid=pid, parent_pid=parent_pid, parent_process_index=parent, image_path=image,
                             process_name=image.rsplit("\\", 1)[-1], command_line=cmd, user=user, integrity=integrity)

    def ev(name, pi, cls, op, details, result=0, **kw):
        marks[name] = w.add_event(process_index=pi, event_class=cls, operation=op, details=details, result=result, **kw)

    explorer = proc(100, "C:\\Windows\\explorer.exe", "explorer.exe")
    word = proc(110, "C:\\Program Files\\Office\\WINWORD.EXE", "winword.exe doc.docx")
    ps = proc(200, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "powershell -w hidden",
              parent=explorer, parent_pid=100, user="HOST\\admin", integrity="High")
    svchost = proc(300, "C:\\Windows\\System32\\svchost.exe", "svchost.exe -k netsvcs")
    # Process creations: (name, creator, created pid, image, command line)
    children = {
        "pc_ps_hidden": (explorer, 200, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                         "powershell -nop -w hidden -ep Bypass"),
        "pc_ps_windash": (explorer, 201, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                          "powershell /enc SQBFAFgA"),
        "pc_ps_half": (explorer, 202, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                       "powershell -w hidden"),
        "pc_cmd_hidden": (explorer, 203, "C:\\Windows\\System32\\cmd.exe", "cmd /c hidden bypass"),
        "pc_word_cmd": (word, 204, "C:\\Windows\\System32\\cmd.exe", "cmd /c evil.bat"),
        "pc_word_wscript": (word, 205, "C:\\Windows\\System32\\wscript.exe", "wscript a.vbs"),
        "pc_word_cmd_safe": (word, 206, "C:\\Windows\\System32\\cmd.exe", "cmd /c safe.bat"),
        "pc_word_cscript_upper": (word, 207, "C:\\Windows\\System32\\CSCRIPT.EXE", "cscript a.js"),
        "pc_explorer_cmd": (explorer, 208, "C:\\Windows\\System32\\cmd.exe", "cmd /c evil.bat"),
    }
    for name, (creator, pid, image, cmd) in children.items():
        ev(name, creator, PROC, dp.OP_PROCESS_CREATE, dp.process_create(pid, image, cmd))
    ev("pc_word_cmd_failed", word, PROC, dp.OP_PROCESS_CREATE,
       dp.process_create(209, "C:\\Windows\\System32\\cmd.exe", "cmd /c evil.bat"), result=ACCESS_DENIED)
    ev("ps_start", ps, PROC, dp.OP_PROCESS_START, dp.process_start(100, "powershell -w hidden", "C:\\Temp\\work\\"))
    # Files
    fs_create = lambda p, disp, options=0: dfs.fs_detail(  # noqa: E731
        io=dfs.create_file_io(True, disposition=disp, options=options), path=p, tail=dfs.create_file_tail(0x40000000))
    ev("file_create_ps1", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\a.ps1", 2))
    # The open result, when the detail has one, says what happened whatever the disposition asked for.
    ev("file_openif_created_ps1", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\m.ps1", 3),
       extra=struct.pack("<I", 2))
    ev("file_openif_opened_ps1", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\n.ps1", 3),
       extra=struct.pack("<I", 1))
    ev("file_overwriteif_opened_ps1", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\o.ps1", 5),
       extra=struct.pack("<I", 1))
    ev("file_openif_no_result_ps1", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\p.ps1", 3))
    ev("file_overwrite_ps1", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\b.PS1", 5))
    ev("file_open_ps1", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\c.ps1", 1))
    ev("file_create_denied", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\d.ps1", 2), result=ACCESS_DENIED)
    ev("file_create_txt", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\e.txt", 2))
    ev("file_svchost_ps1", svchost, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\f.ps1", 2))
    ev("file_delete_on_close", ps, FS, dfs.OP_CREATE_FILE, fs_create("C:\\Temp\\g.tmp", 1, options=0x1000))
    ev("file_disposition_true", ps, FS, dfs.OP_SET_INFORMATION_FILE,
       dfs.fs_detail(sub_op=13, path="C:\\Temp\\h.tmp", tail=b"\x01"))
    ev("file_disposition_ex_true", ps, FS, dfs.OP_SET_INFORMATION_FILE,
       dfs.fs_detail(sub_op=64, path="C:\\Temp\\i.tmp", tail=struct.pack("<I", 0x13)))
    ev("file_disposition_false", ps, FS, dfs.OP_SET_INFORMATION_FILE,
       dfs.fs_detail(sub_op=13, path="C:\\Temp\\j.tmp", tail=b"\x00"))
    ev("file_rename_locked", ps, FS, dfs.OP_SET_INFORMATION_FILE,
       dfs.fs_detail(sub_op=10, path="C:\\Docs\\k.docx", tail=dfs.rename_tail(True, "\\??\\C:\\Docs\\k.docx.locked")))
    ev("file_rename_other", ps, FS, dfs.OP_SET_INFORMATION_FILE,
       dfs.fs_detail(sub_op=10, path="C:\\Docs\\l.docx", tail=dfs.rename_tail(True, "C:\\Docs\\l.bak")))
    # Registry
    run = "\\REGISTRY\\MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\"
    ev("reg_set_run_exe", ps, REG, dr.OP_REG_SET_VALUE, dr.set_value(run + "upd", dr.REG_SZ, _utf16z("C:\\Temp\\u.exe")))
    ev("reg_set_run_expand", ps, REG, dr.OP_REG_SET_VALUE,
       dr.set_value(run + "upd2", dr.REG_EXPAND_SZ, _utf16z("%TEMP%\\v.exe")))
    ev("reg_set_run_txt", ps, REG, dr.OP_REG_SET_VALUE, dr.set_value(run + "note", dr.REG_SZ, _utf16z("readme.txt")))
    ev("reg_set_user_run", ps, REG, dr.OP_REG_SET_VALUE,
       dr.set_value("\\REGISTRY\\USER\\S-1-5-21-1\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\x",
                    dr.REG_SZ, _utf16z("C:\\x.exe")))
    ev("reg_set_dword", ps, REG, dr.OP_REG_SET_VALUE,
       dr.set_value("\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\x\\Start", dr.REG_DWORD,
                    struct.pack("<I", 2)))
    ev("reg_set_qword", ps, REG, dr.OP_REG_SET_VALUE,
       dr.set_value("\\REGISTRY\\MACHINE\\Software\\q", dr.REG_QWORD, struct.pack("<Q", 10)))
    ev("reg_set_binary", ps, REG, dr.OP_REG_SET_VALUE,
       dr.set_value("\\REGISTRY\\MACHINE\\Software\\b", dr.REG_BINARY, b"\x01\x02"))
    ev("reg_set_multi", ps, REG, dr.OP_REG_SET_VALUE,
       dr.set_value("\\REGISTRY\\MACHINE\\Software\\m", dr.REG_MULTI_SZ, "a\0b\0\0".encode("utf-16le")))
    ev("reg_create_key", ps, REG, dr.OP_REG_CREATE_KEY, dr.open_key("\\REGISTRY\\MACHINE\\Software\\Evil", 0xF003F),
       extra=dr.open_result(0xF003F, 1))
    ev("reg_create_opened_existing", ps, REG, dr.OP_REG_CREATE_KEY,
       dr.open_key("\\REGISTRY\\MACHINE\\Software\\Existing", 0x20019), extra=dr.open_result(0x20019, 2))
    ev("reg_delete_key", ps, REG, dr.OP_REG_DELETE_KEY, dr.reg_detail("\\REGISTRY\\MACHINE\\Software\\Evil"))
    ev("reg_delete_value", ps, REG, dr.OP_REG_DELETE_VALUE, dr.reg_detail("\\REGISTRY\\MACHINE\\Software\\Evil\\v"))
    ev("reg_delete_denied", ps, REG, dr.OP_REG_DELETE_KEY, dr.reg_detail("\\REGISTRY\\MACHINE\\Software\\Evil"),
       result=ACCESS_DENIED)
    # Image loads
    ev("load_evil", ps, PROC, dp.OP_LOAD_IMAGE, dp.load_image(8, 0x1000, 0x1000, "C:\\Temp\\evil.dll"))
    ev("load_evil_svchost", svchost, PROC, dp.OP_LOAD_IMAGE, dp.load_image(8, 0x1000, 0x1000, "C:\\Temp\\evil.dll"))
    ev("load_ntdll", ps, PROC, dp.OP_LOAD_IMAGE, dp.load_image(8, 0x1000, 0x1000, "C:\\Windows\\System32\\ntdll.dll"))
    # Network
    ev("net_connect_4444", ps, NET, dn.OP_CONNECT, dn.network("10.0.0.5", 49152, "10.1.2.3", 4444))
    ev("net_connect_lan_443", ps, NET, dn.OP_CONNECT, dn.network("10.0.0.5", 49153, "192.168.1.7", 443))
    ev("net_connect_out_4444", ps, NET, dn.OP_CONNECT, dn.network("10.0.0.5", 49154, "8.8.8.8", 4444))
    ev("net_accept_4444", ps, NET, dn.OP_ACCEPT, dn.network("10.0.0.5", 4444, "10.1.2.3", 50000))
    ev("net_udp_send", ps, NET, dn.OP_SEND, dn.network("10.0.0.5", 5353, "10.1.2.3", 4444, tcp=False))
    write_log(path, w)
    return marks


RULES = {
    "pc_powershell": """
        title: Hidden PowerShell
        id: 00000000-0000-0000-0000-000000000001
        level: high
        tags: [attack.execution, attack.t1059.001]
        logsource: {product: windows, category: process_creation}
        detection:
          sel_img:
            Image|endswith: ['\\powershell.exe', '\\pwsh.exe']
          sel_cmd:
            CommandLine|contains|all: ['hidden', 'bypass']
          sel_enc:
            CommandLine|windash|contains: '-enc '
          condition: sel_img and (sel_cmd or sel_enc)
        """,
    "pc_office_child": """
        title: Office spawns a shell
        id: 00000000-0000-0000-0000-000000000002
        level: critical
        logsource: {product: windows, category: process_creation}
        detection:
          parent:
            ParentImage|endswith: '\\winword.exe'
          child_cmd:
            Image|endswith: '\\cmd.exe'
          child_script:
            Image|re: '\\\\(w|c)script\\.exe$'
          filter:
            CommandLine|contains: 'safe'
          condition: parent and 1 of child_* and not filter
        """,
    "pc_elevated_temp": """
        title: Elevated process in a temp folder
        id: 00000000-0000-0000-0000-000000000003
        level: medium
        logsource: {product: windows, category: process_creation}
        detection:
          sel:
            User|endswith: '\\admin'
            IntegrityLevel: High
            CurrentDirectory|startswith: 'C:\\Temp\\'
          condition: all of sel*
        """,
    "file_script_drop": """
        title: Script written
        id: 00000000-0000-0000-0000-000000000004
        level: medium
        logsource: {product: windows, category: file_event}
        detection:
          sel:
            TargetFilename|endswith: '.ps1'
          filter:
            Image|endswith: '\\svchost.exe'
          condition: sel and not filter
        """,
    "file_temp_delete": """
        title: Temp file deleted
        id: 00000000-0000-0000-0000-000000000005
        level: low
        logsource: {product: windows, category: file_delete}
        detection:
          sel:
            TargetFilename|contains: '\\Temp\\'
          condition: sel
        """,
    "file_ransom_rename": """
        title: Renamed to .locked
        id: 00000000-0000-0000-0000-000000000006
        level: high
        logsource: {product: windows, category: file_rename}
        detection:
          sel:
            TargetFilename|endswith: '.locked'
          condition: sel
        """,
    "reg_run_key": """
        title: Run key points at an executable
        id: 00000000-0000-0000-0000-000000000007
        level: high
        logsource: {product: windows, category: registry_set}
        detection:
          sel:
            TargetObject|startswith: 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run'
            Details|endswith: '.exe'
          condition: sel
        """,
    "reg_any_run": """
        title: Any Run key value
        id: 00000000-0000-0000-0000-000000000008
        level: low
        logsource: {product: windows, category: registry_set}
        detection:
          sel:
            TargetObject|contains: '\\CurrentVersion\\Run\\'
          condition: sel
        """,
    "reg_binary_shown": """
        title: Binary data as shown
        id: 00000000-0000-0000-0000-00000000000e
        level: low
        logsource: {product: windows, category: registry_set}
        detection:
          sel:
            Details|contains: '01 02'
          condition: sel
        """,
    "reg_evil_key_events": """
        title: Evil key deleted
        id: 00000000-0000-0000-0000-000000000009
        level: medium
        logsource: {product: windows, category: registry_event}
        detection:
          sel:
            TargetObject|endswith: '\\Software\\Evil'
            EventType: DeleteKey
          condition: sel
        """,
    "reg_add": """
        title: Key created under Software
        id: 00000000-0000-0000-0000-00000000000a
        level: low
        logsource: {product: windows, category: registry_add}
        detection:
          sel:
            TargetObject|startswith: 'HKLM\\Software\\'
          condition: sel
        """,
    "image_unsigned_temp": """
        title: DLL from Temp
        id: 00000000-0000-0000-0000-00000000000b
        level: medium
        logsource: {product: windows, category: image_load}
        detection:
          sel:
            ImageLoaded|endswith: '\\evil.dll'
          unsigned:
            Signed: 'false'
          filter:
            Image|endswith: '\\svchost.exe'
          condition: (sel or unsigned) and not filter
        """,
    "net_lan_4444": """
        title: Outbound to 4444 inside the LAN
        id: 00000000-0000-0000-0000-00000000000c
        level: high
        logsource: {product: windows, category: network_connection}
        detection:
          sel:
            DestinationIp|cidr: ['10.0.0.0/8', '192.168.0.0/16']
            Initiated: 'true'
          port:
            DestinationPort: 4444
          condition: sel and port
        """,
    "net_udp": """
        title: UDP from mDNS port
        id: 00000000-0000-0000-0000-00000000000d
        level: low
        logsource: {product: windows, category: network_connection}
        detection:
          sel:
            Protocol: udp
            SourcePort: 5353
          condition: sel
        """,
}

EXPECTED = {
    "pc_powershell": ["pc_ps_hidden", "pc_ps_windash"],
    "pc_office_child": ["pc_word_cmd", "pc_word_wscript"],
    "pc_elevated_temp": ["pc_ps_hidden"],
    "file_script_drop": ["file_create_ps1", "file_openif_created_ps1", "file_overwrite_ps1"],
    "file_temp_delete": ["file_delete_on_close", "file_disposition_true", "file_disposition_ex_true"],
    "file_ransom_rename": ["file_rename_locked"],
    "reg_run_key": ["reg_set_run_exe", "reg_set_run_expand"],
    "reg_any_run": ["reg_set_run_exe", "reg_set_run_expand", "reg_set_run_txt", "reg_set_user_run"],
    "reg_binary_shown": ["reg_set_binary"],
    "reg_evil_key_events": ["reg_delete_key"],
    "reg_add": ["reg_create_key"],
    "image_unsigned_temp": ["load_evil"],
    "net_lan_4444": ["net_connect_4444", "net_udp_send"],
    "net_udp": ["net_udp_send"],
}

NOT_APPLICABLE = """
    title: Only hashes
    id: 00000000-0000-0000-0000-0000000000ff
    logsource: {product: windows, category: image_load}
    detection:
      sel:
        Hashes|contains: 'SHA256=00'
        Signed: 'false'
      condition: sel
    """


@pytest.fixture(scope="module")
def hunted(tmp_path_factory):
    root = tmp_path_factory.mktemp("hunt")
    marks = build_log(root / "log.pml")
    rules_dir = root / "rules"
    (rules_dir / "nested").mkdir(parents=True)
    for name, text in RULES.items():
        (rules_dir / "nested" / f"{name}.yml").write_text(textwrap.dedent(text))
    reader = _tavik_core.VeskoReaderCore(str(root / "log.pml"))
    rules, report = H.load_rules([rules_dir], reader)
    yield root, marks, reader, rules, report
    reader.close()


def _by_title(rules):
    names = {textwrap.dedent(t).split("title: ", 1)[1].split("\n", 1)[0]: n for n, t in RULES.items()}
    return {names[r.title]: r for r in rules}


def test_every_test_rule_loads(hunted):
    _, _, _, rules, report = hunted
    assert sorted(_by_title(rules)) == sorted(RULES)
    assert all(s.status == "loaded" for s in report)
    signed = next(s for s in report if s.title == "DLL from Temp")
    assert "Signed" in signed.reason


@pytest.mark.parametrize("name", sorted(RULES))
def test_hits_are_the_expected_events_and_a_brute_force_evaluation(hunted, name):
    _, marks, reader, rules, _ = hunted
    rule = _by_title(rules)[name]
    found = [h.event_index for h in H.hunt(reader, [rule])]
    assert found == sorted(marks[m] for m in EXPECTED[name])
    # Every event projected and checked, without the native pass.
    events = reader.read_events_batch(list(range(reader.event_count)), H.EVENT_FIELDS, 0)
    processes = H.ProcessInfo.of(reader)
    brute = [e["event_index"] for e in events
             if (f := H.project(rule.category, e, processes)) is not None and H.matches(rule, f)]
    assert found == brute


def test_all_rules_in_one_pass_give_each_rules_own_hits(hunted):
    _, _, reader, rules, _ = hunted
    together = H.hunt(reader, rules)
    alone = sorted((h.event_index, h.rule.title) for r in rules for h in H.hunt(reader, [r]))
    assert sorted((h.event_index, h.rule.title) for h in together) == alone
    # By event, each event's hits in rule order.
    position = {id(r): k for k, r in enumerate(rules)}
    order = [(h.event_index, position[id(h.rule)]) for h in together]
    assert order == sorted(order) and len({i for i, _ in order}) < len(order)


@pytest.mark.parametrize("restrict", [["process_name", "regex", "^winword"], ("process_name", "begins with", "WINWORD")],
                         ids=["tree", "rule"])
def test_restricting_filter_applies_to_every_rule(hunted, restrict):
    _, marks, reader, rules, _ = hunted
    hits = H.hunt(reader, rules, restrict=restrict)
    assert {h.event_index for h in hits} == {marks["pc_word_cmd"], marks["pc_word_wscript"]}


def test_mapping_process_creation(hunted):
    _, marks, reader, rules, _ = hunted
    e = reader.read_events_batch([marks["pc_ps_hidden"]], H.EVENT_FIELDS, 0)[0]
    f = H.project("process_creation", e, H.ProcessInfo.of(reader))
    assert f == {
        "Image": "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
        "CommandLine": "powershell -nop -w hidden -ep Bypass", "ProcessId": 200,
        "ParentImage": "C:\\Windows\\explorer.exe", "ParentCommandLine": "explorer.exe", "ParentProcessId": 100,
        "ParentUser": "HOST\\bob", "User": "HOST\\admin", "IntegrityLevel": "High", "Company": None,
        "Description": None, "CurrentDirectory": "C:\\Temp\\work\\",
    }
    # A created process the table does not hold: no User, IntegrityLevel or CurrentDirectory.
    e = reader.read_events_batch([marks["pc_word_cmd"]], H.EVENT_FIELDS, 0)[0]
    f = H.project("process_creation", e, H.ProcessInfo.of(reader))
    assert "User" not in f and f["ParentImage"].endswith("WINWORD.EXE") and f["ProcessId"] == 204


@pytest.mark.parametrize("category, mark, expected", [
    ("file_event", "file_create_ps1", {"TargetFilename": "C:\\Temp\\a.ps1"}),
    ("file_event", "file_overwrite_ps1", {"TargetFilename": "C:\\Temp\\b.PS1"}),
    ("file_event", "file_open_ps1", None),
    ("file_event", "file_openif_created_ps1", {"TargetFilename": "C:\\Temp\\m.ps1"}),
    ("file_event", "file_openif_opened_ps1", None),
    ("file_event", "file_overwriteif_opened_ps1", None),
    ("file_event", "file_openif_no_result_ps1", None),
    ("file_access", "file_openif_opened_ps1", {"TargetFilename": "C:\\Temp\\n.ps1"}),
    ("process_creation", "pc_word_cmd_failed", None),
    ("file_event", "file_create_denied", None),
    ("file_access", "file_open_ps1", {"TargetFilename": "C:\\Temp\\c.ps1"}),
    ("file_delete", "file_delete_on_close", {"TargetFilename": "C:\\Temp\\g.tmp"}),
    ("file_delete", "file_disposition_true", {"TargetFilename": "C:\\Temp\\h.tmp"}),
    ("file_delete", "file_disposition_false", None),
    ("file_delete", "file_create_ps1", None),
    ("file_rename", "file_rename_locked",
     {"SourceFilename": "C:\\Docs\\k.docx", "TargetFilename": "C:\\Docs\\k.docx.locked"}),
    ("registry_set", "reg_set_run_exe",
     {"TargetObject": "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\upd", "EventType": "SetValue",
      "Details": "C:\\Temp\\u.exe"}),
    ("registry_set", "reg_set_user_run", {"TargetObject": "HKU\\S-1-5-21-1\\Software\\Microsoft\\Windows\\"
                                                          "CurrentVersion\\Run\\x"}),
    ("registry_set", "reg_set_dword", {"Details": "2"}),
    # values as the Detail column shows them
    ("registry_set", "reg_set_binary", {"Details": "01 02"}),
    ("registry_set", "reg_set_multi", {"Details": "a, b"}),
    ("registry_set", "reg_set_run_expand", {"Details": "%TEMP%\\v.exe"}),
    # The capture tool shows no data for a QWORD value: its "Data" is written empty.
    ("registry_set", "reg_set_qword", {"Details": "", "EventType": "SetValue"}),
    ("registry_add", "reg_create_key", {"TargetObject": "HKLM\\Software\\Evil", "EventType": "CreateKey"}),
    ("registry_delete", "reg_delete_value", {"EventType": "DeleteValue"}),
    ("registry_delete", "reg_delete_denied", None),
    ("registry_event", "reg_delete_key", {"EventType": "DeleteKey"}),
    ("registry_add", "reg_delete_key", None),
    ("registry_add", "reg_create_opened_existing", None),
    ("registry_event", "reg_create_opened_existing", None),
    ("registry_event", "reg_create_key", {"EventType": "CreateKey", "TargetObject": "HKLM\\Software\\Evil"}),
    ("image_load", "load_evil", {"ImageLoaded": "C:\\Temp\\evil.dll",
                                 "Image": "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"}),
    ("network_connection", "net_connect_4444",
     {"SourceIp": "10.0.0.5", "SourcePort": "49152", "DestinationIp": "10.1.2.3", "DestinationPort": "4444",
      "Initiated": "true", "Protocol": "tcp", "ProcessId": 200}),
    ("network_connection", "net_accept_4444", {"Initiated": "false"}),
    ("network_connection", "net_udp_send", {"Protocol": "udp", "Initiated": "true"}),
])
def test_mapping_per_category(hunted, category, mark, expected):
    _, marks, reader, _, _ = hunted
    e = reader.read_events_batch([marks[mark]], H.EVENT_FIELDS, 0)[0]
    f = H.project(category, e)
    if expected is None:
        assert f is None
    else:
        assert f is not None and {k: f.get(k) for k in expected} == expected


def test_rule_only_on_fields_the_logs_lack_is_not_applicable(tmp_path):
    (tmp_path / "na.yml").write_text(textwrap.dedent(NOT_APPLICABLE))
    rules, report = H.load_rules([tmp_path])
    assert rules == [] and report[0].status == "skipped" and "not applicable" in report[0].reason
    assert "Hashes" in report[0].reason and "Signed" in report[0].reason


@pytest.mark.parametrize("text, reason", [
    ("title: [unclosed\n", "not valid YAML"),
    ("title: x\nlogsource: {product: windows, category: process_creation}\ndetection:\n  sel: {Image: a}\n"
     "  condition: sel and nothing\n", "invalid rule"),
    ("title: x\nlogsource: {product: linux, category: process_creation}\ndetection:\n  sel: {Image: a}\n"
     "  condition: sel\n", "product linux is not windows"),
    ("title: x\nlogsource: {product: windows, category: driver_load}\ndetection:\n  sel: {ImageLoaded: a}\n"
     "  condition: sel\n", "unsupported category driver_load"),
    ("title: x\nlogsource: {product: windows, category: process_creation}\ndetection:\n  kw: [mimikatz]\n"
     "  condition: kw\n", "keywords"),
    ("title: x\nlogsource: {product: windows, category: process_creation}\ndetection:\n"
     "  sel: {Image|fieldref: ParentImage}\n  condition: sel\n", "unsupported modifier"),
])
def test_bad_and_unsupported_rules_are_skipped_with_a_reason(tmp_path, text, reason):
    (tmp_path / "bad.yml").write_text(text)
    (tmp_path / "good.yml").write_text(textwrap.dedent(RULES["reg_add"]))
    rules, report = H.load_rules([tmp_path])
    assert [r.title for r in rules] == ["Key created under Software"]
    bad = next(s for s in report if s.source.endswith("bad.yml"))
    assert bad.status == "skipped" and reason in bad.reason and "\n" not in bad.reason


def _rule(title, selection):
    return (f"title: {title}\nlogsource: {{product: windows, category: process_creation}}\n"
            f"detection:\n  sel:\n    {selection}\n  condition: sel\n")


def test_pattern_the_module_refuses_skips_the_rule_with_its_message(hunted, tmp_path):
    _, _, reader, _, _ = hunted
    too_large = "|".join(f"prog{i}x" for i in range(9000))
    (tmp_path / "r.yml").write_text(_rule("huge", f"Image|re: '{too_large}'"))
    rules, report = H.load_rules([tmp_path], reader)
    assert rules == [] and report[0].reason.startswith("pattern refused: Invalid regular expression '(*UCP)(?-i)prog0x|")
    assert "is too large" in report[0].reason and len(report[0].reason) < 400  # the pattern's middle elided


def test_long_value_list_is_split_into_patterns_the_module_takes(hunted, tmp_path):
    _, marks, reader, _, _ = hunted
    values = [f"\\\\dir{i}\\\\prog{i}.exe" for i in range(4000)] + ["\\\\cmd.exe"]
    (tmp_path / "r.yml").write_text(_rule("long list", "Image|endswith: " + json.dumps(values)))
    rules, report = H.load_rules([tmp_path], reader)
    assert [s.status for s in report] == ["loaded"]
    hits = {h.event_index for h in H.hunt(reader, rules)}
    assert marks["pc_word_cmd"] in hits and marks["pc_word_wscript"] not in hits


# -- the native one-pass scan --------------------------------------------------------------------

TREES = [
    None,
    ["event_class", "==", "Registry"],
    {"AND": [["event_class", "==", "Process"], ["path", "regex", "cmd\\.exe$"]]},
    {"OR": [["operation", "regex", "^TCP"], ["path", "regex", "\\.ps1$"]]},
    {"NOT": ["event_class", "==", "File System"]},
    {"AND": [["event_class", "==", "Network"], ["image_path", "regex", "powershell"]]},
    {"AND": [["event_class", "==", 99], ["pid", "==", 1]]},
    ["detail", "regex", "hidden"],
]


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_multi_scan_equals_separate_scans(hunted, threads):
    _, _, reader, _, _ = hunted
    assert reader.filter_events_multi(TREES, 0, threads) == [reader.filter_events(t, 0) for t in TREES]


def test_multi_scan_edges(hunted, tmp_path):
    _, _, reader, _, _ = hunted
    assert reader.filter_events_multi([], 0) == []
    with pytest.raises(ValueError):
        reader.filter_events_multi([["event_class", "==", "Registry"], ["nope", "==", 1]], 0)
    empty = PmlWriter()
    write_log(tmp_path / "empty.pml", empty)
    r = _tavik_core.VeskoReaderCore(str(tmp_path / "empty.pml"))
    assert r.filter_events_multi([None, ["pid", "==", 1]], 0) == [[], []]
    r.close()
    assert r.filter_events_multi([None], 0) == [[]]


# -- the command ----------------------------------------------------------------------------------------


def _tavik(*args, cwd=None):
    return run_tavik(*args, cwd=cwd)


def test_command_lists_hits_and_summary(hunted):
    root, marks, _, _, _ = hunted
    p = _tavik("hunt", root / "log.pml", "--rules", root / "rules", "--format", "jsonl", "--level", "high")
    assert p.returncode == 0, p.stderr
    rows = [json.loads(line) for line in p.stdout.splitlines()]
    assert {r["level"] for r in rows} <= {"high", "critical"}
    ps = next(r for r in rows if r["rule"] == "Hidden PowerShell" and r["event_index"] == marks["pc_ps_hidden"])
    assert ps["tags"] == "attack.execution,attack.t1059.001" and ps["key_detail"].endswith("-ep Bypass")
    assert ps["process_name"] == "explorer.exe" and "capture" not in ps
    table = _tavik("hunt", root / "log.pml", "-r", root / "rules", "--report")
    assert table.returncode == 0 and "By rule" in table.stdout
    assert f"{len(RULES)} loaded, 0 skipped" in table.stderr


def test_command_several_logs_and_timeline(hunted, tmp_path):
    root, marks, _, _, _ = hunted
    out = tmp_path / "hits.jsonl"
    p = _tavik("hunt", root / "log.pml", root / "log.pml", "-r", root / "rules" / "nested" / "reg_add.yml",
               "--format", "timesketch", "-o", out)
    assert p.returncode == 0, p.stderr
    records = [json.loads(line) for line in out.read_text().splitlines()]
    assert len(records) == 2 and {r["capture"] for r in records} == {"log.pml"}
    assert records[0]["datetime"].endswith("+00:00") and records[0]["timestamp_desc"] == "Event Time"
    assert records[0]["message"].startswith("[low] Key created under Software")
    events = tmp_path / "events.jsonl"
    p = _tavik("export", root / "log.pml", events, "--format", "timesketch")
    assert p.returncode == 0, p.stderr
    lines = [json.loads(line) for line in events.read_text().splitlines()]
    assert len(lines) == len(marks) and all({"message", "datetime", "timestamp_desc"} <= set(r) for r in lines)


@pytest.mark.parametrize("args, status, message", [
    (["{log}", "-r", "{root}/none.yml"], 1, "Cannot read rules"),
    (["{log}", "-r", "{na}"], 1, "No applicable rule"),
    (["{root}/missing.pml", "-r", "{root}/rules"], 1, "Cannot open"),
    (["{log}"], 2, "--rules"),
    (["{log}", "-r", "{root}/rules", "--level", "severe"], 2, "severe"),
])
def test_command_errors(hunted, tmp_path, args, status, message):
    root = hunted[0]
    na = tmp_path / "na.yml"
    na.write_text(textwrap.dedent(NOT_APPLICABLE))
    p = _tavik("hunt", *[a.format(log=root / "log.pml", root=root, na=na) for a in args])
    assert p.returncode == status and message in p.stderr, p.stderr


def test_command_without_hits_exits_zero(hunted, tmp_path):
    root = hunted[0]
    p = _tavik("hunt", root / "log.pml", "-r", root / "rules", "-w", "pid", "==", 999999, "--format", "csv")
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == ["rule,rule_id,level,tags,event_index,time,process_name,pid,operation,path,"
                                     "key_detail"]


def test_network_rules_see_numeric_endpoints_where_the_log_names_them(tmp_path):
    w = PmlWriter()
    p = w.add_process(pid=5, image_path="C:\\a.exe")
    w.add_host(bytes([8, 8, 8, 8]), "dns.google")
    w.add_port(443, True, "https")
    w.add_event(process_index=p, event_class=NET, operation=dn.OP_CONNECT,
                details=dn.network("10.0.0.5", 49152, "8.8.8.8", 443))
    write_log(tmp_path / "named.pml", w)
    (tmp_path / "r.yml").write_text(textwrap.dedent(RULES["net_lan_4444"]).replace("4444", "443").replace(
        "['10.0.0.0/8', '192.168.0.0/16']", "8.8.8.0/24"))
    reader = _tavik_core.VeskoReaderCore(str(tmp_path / "named.pml"))
    assert reader.read_events_batch([0], ["path"], 0)[0]["path"] == "10.0.0.5:49152 -> dns.google:https"
    assert reader.filter_paths([0, 5, -1]) == ["10.0.0.5:49152 -> 8.8.8.8:443", "", ""]
    rules, _ = H.load_rules([tmp_path], reader)
    hits = H.hunt(reader, rules)
    assert [(h.event_index, h.fields["DestinationIp"], h.fields["DestinationPort"], h.fields["DestinationHostname"],
             h.fields["SourceHostname"]) for h in hits] == [(0, "8.8.8.8", "443", "dns.google", None)]
    reader.close()
    assert reader.filter_paths([0]) == [""]


# -- the categories on real captures -------------------------------------------------------------------------------

# Each row of the category table, read off the raw event: (operations, what else must hold).
_WRITTEN = {"Created", "Overwritten", "Superseded"}
ROWS = {
    "process_creation": ({"Process Create"}, lambda d: True),
    "file_event": ({"CreateFile"}, lambda d: d.get("OpenResult") in _WRITTEN if d.get("OpenResult") not in
                   (None, "<unknown>") else d.get("Disposition") in {"Create", "Supersede", "Overwrite",
                                                                     "OverwriteIf"}),
    "file_delete": ({"CreateFile", "SetDispositionInformationFile", "SetDispositionInformationEx"},
                    lambda d: "Delete On Close" in d.get("Options", "") or d.get("Delete") == "True"),
    "file_rename": ({"SetRenameInformationFile", "SetRenameInformationEx",
                     "SetRenameInformationExBypassAccessCheck"}, lambda d: True),
    "file_access": ({"CreateFile"}, lambda d: True),
    "registry_add": ({"RegCreateKey"}, lambda d: d.get("Disposition") == "REG_CREATED_NEW_KEY"),
    "registry_set": ({"RegSetValue"}, lambda d: True),
    "registry_delete": ({"RegDeleteKey", "RegDeleteValue"}, lambda d: True),
    "registry_event": ({"RegCreateKey", "RegSetValue", "RegDeleteKey", "RegDeleteValue"},
                       lambda d: d.get("Disposition", "REG_CREATED_NEW_KEY") == "REG_CREATED_NEW_KEY"),
    "image_load": ({"Load Image"}, lambda d: True),
    "network_connection": ({"TCP Connect", "TCP Accept", "UDP Send", "UDP Receive"}, lambda d: True),
}
# A field of each category that every event of it has, and the event field it is.
CATCH_ALL = {"process_creation": ("Image", "path"), "file_event": ("TargetFilename", "path"),
             "file_delete": ("TargetFilename", "path"), "file_rename": ("SourceFilename", "path"),
             "file_access": ("TargetFilename", "path"), "registry_add": ("TargetObject", None),
             "registry_set": ("TargetObject", None), "registry_delete": ("TargetObject", None),
             "registry_event": ("TargetObject", None),
             "image_load": ("ImageLoaded", "path"), "network_connection": ("Protocol", None)}
# What the captures hold, as counted by hand: files written, images loaded.
KNOWN = {("win7-x64-1250.PML", "file_event"): 9, ("win7-x64-1250.PML", "image_load"): 136,
         ("win7-x64-1250.PML", "file_access"): 691, ("win11-x64-24.PML", "image_load"): 3,
         ("win10-x64-717.PML", "file_event"): 0}


@pytest.fixture(scope="module", params=real_captures())
def real_hunt(request, tmp_path_factory):
    root = tmp_path_factory.mktemp("real")
    for category, (field_name, _) in CATCH_ALL.items():
        (root / f"{category}.yml").write_text(
            f"title: {category}\nlogsource: {{product: windows, category: {category}}}\n"
            f"detection:\n  sel:\n    {field_name}|contains: ''\n  condition: sel\n")
    reader = _tavik_core.VeskoReaderCore(str(request.param))
    rules, _ = H.load_rules([root], cache=False)
    events = reader.read_events_batch(list(range(reader.event_count)), H.EVENT_FIELDS, 0)
    yield request.param.name, reader, {r.category: r for r in rules}, events
    reader.close()


@pytest.mark.parametrize("category", sorted(ROWS))
def test_each_category_takes_exactly_the_events_of_its_row_on_real_captures(real_hunt, category):
    name, reader, rules, events = real_hunt
    operations, condition = ROWS[category]
    wanted = [e["event_index"] for e in events if e["operation"] in operations and e["result"] == "SUCCESS"
              and condition(e["detail"] if isinstance(e["detail"], dict) else {})]
    hits = H.hunt(reader, [rules[category]])
    assert [h.event_index for h in hits] == wanted
    if (name, category) in KNOWN:
        assert len(hits) == KNOWN[name, category]
    field_name, event_field = CATCH_ALL[category]
    for h in hits:
        if event_field is not None:
            assert h.fields[field_name] == h.event[event_field]
        if category != "process_creation":
            assert h.fields["Image"] == h.event["image_path"] and h.fields["ProcessId"] == h.event["pid"]
