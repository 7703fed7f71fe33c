"""The calendar and contact fixture store, as a pststore description: blobs
([MS-OXOCAL] recurrence and time zones, [MS-OXCDATA] / [MS-OXOCNTC] entry
ids) are packed here from the documents, independently of the C++ parsers."""
import datetime as dt
import struct
import zoneinfo

EPOCH = dt.datetime(1601, 1, 1)


def minutes(d):
    return int((d - EPOCH).total_seconds() // 60)


def iso(d):
    return d.strftime('%Y-%m-%dT%H:%M:%SZ')


def systemtime(month=0, dow=0, day=0, hour=0, minute=0):
    return struct.pack('<8H', 0, month, dow, day, hour, minute, 0, 0)


def tzrule(year, bias, std_bias, dst_bias, std=(), dst=()):
    return (struct.pack('<BBHHH', 2, 1, 0x3E, 0x0002, year) + bytes(14) +
            struct.pack('<iii', bias, std_bias, dst_bias) + systemtime(*std) + systemtime(*dst))


def tzdefinition(name, rules):
    key = name.encode('utf-16-le')
    header = struct.pack('<HH', 2, len(name)) + key + struct.pack('<H', len(rules))
    return struct.pack('<BBH', 2, 1, len(header)) + header + b''.join(rules)


def tzstruct(bias, std_bias, dst_bias, std=(), dst=()):
    return struct.pack('<iii', bias, std_bias, dst_bias) + struct.pack('<H', 0) + systemtime(*std) + \
        struct.pack('<H', 0) + systemtime(*dst)


ZONES = {
    # Standard time then daylight time; transitions (month, weekday, week, hour, minute).
    'W. Europe Standard Time': [tzrule(1601, -60, 0, -60, (10, 0, 5, 3), (3, 0, 5, 2))],
    'Eastern Standard Time': [tzrule(1601, 300, 0, -60, (10, 0, 5, 2), (4, 0, 1, 2)),
                              tzrule(2007, 300, 0, -60, (11, 0, 1, 2), (3, 0, 2, 2))],
    'AUS Eastern Standard Time': [tzrule(1601, -600, 0, -60, (4, 0, 1, 3), (10, 0, 1, 2))],
}
PYZONES = {'W. Europe Standard Time': 'Europe/Berlin', 'Eastern Standard Time': 'America/New_York',
           'AUS Eastern Standard Time': 'Australia/Sydney', 'Tokyo Standard Time': 'Asia/Tokyo'}


def narrow(s):
    b = s.encode('cp1252')
    return struct.pack('<HH', len(b) + 1, len(b)) + b


def recurrence(freq, ptype, period, specific, end_type, count, first_dow, start_date, end_date,
               start_off, end_off, deleted=(), modified=(), exceptions=()):
    """exceptions: (start, end, original start, subject or None, location or None), minutes."""
    b = struct.pack('<HHHHHIII', 0x3004, 0x3004, freq, ptype, 0, 0, period, 0) + specific
    b += struct.pack('<III', end_type, count, first_dow)
    b += struct.pack('<I', len(deleted)) + b''.join(struct.pack('<I', d) for d in sorted(deleted))
    b += struct.pack('<I', len(modified)) + b''.join(struct.pack('<I', d) for d in sorted(modified))
    b += struct.pack('<II', start_date, end_date)
    b += struct.pack('<IIIIH', 0x3006, 0x3009, start_off, end_off, len(exceptions))
    for s, e, o, subj, loc, *more in exceptions:
        flags = (1 if subj is not None else 0) | (0x10 if loc is not None else 0) | (0x200 if more else 0)
        b += struct.pack('<IIIH', s, e, o, flags)
        if subj is not None:
            b += narrow(subj)
        if loc is not None:
            b += narrow(loc)
    b += struct.pack('<I', 0)
    for s, e, o, subj, loc, *more in exceptions:
        b += struct.pack('<II', 4, 0) + struct.pack('<I', 0)   # ChangeHighlight, ReservedBlockEE1
        if subj is not None or loc is not None:
            b += struct.pack('<III', s, e, o)
            if subj is not None:
                b += struct.pack('<H', len(subj)) + subj.encode('utf-16-le')
            if loc is not None:
                b += struct.pack('<H', len(loc)) + loc.encode('utf-16-le')
            b += struct.pack('<I', 0)
    b += struct.pack('<I', 0)
    return b


def named(guid, lid, type_, value):
    return {'guid': guid, 'lid': '0x%04X' % lid, 'type': type_, 'value': value}


MEETING = '{6ED8DA90-450B-101B-98DA-00AA003F1305}'


def goid(n):
    data = bytes.fromhex('040000008200E00074C5B7101A82E008') + bytes(4) + bytes(8) + bytes(8)
    payload = struct.pack('<I', 16) + bytes([n]) * 16
    return (data + payload).hex()


def appointment(subject, zone, start_local, minutes_long, recur=None, all_day=False, extra=(),
                location=None, uid=1, end_zone=None, **more):
    tz = zoneinfo.ZoneInfo(PYZONES[zone]) if zone else dt.timezone.utc
    start = start_local.replace(tzinfo=tz).astimezone(dt.timezone.utc).replace(tzinfo=None)
    end = start + dt.timedelta(minutes=minutes_long)
    n = [named('appointment', 0x820D, 'time', iso(start)), named('appointment', 0x820E, 'time', iso(end)),
         named('appointment', 0x8215, 'bool', all_day), named('appointment', 0x8205, 'int32', 2),
         named('common', 0x8503, 'bool', True), named('common', 0x8501, 'int32', 30),
         {'guid': MEETING, 'lid': '0x0003', 'type': 'binary', 'value': goid(uid)}]
    if zone in ZONES:
        blob = tzdefinition(zone, ZONES[zone]).hex()
        end_blob = tzdefinition(end_zone, ZONES[end_zone]).hex() if end_zone else blob
        n += [named('appointment', 0x825E, 'binary', blob), named('appointment', 0x825F, 'binary', end_blob)]
        if recur:
            n.append(named('appointment', 0x8260, 'binary', blob))
    elif zone == 'Tokyo Standard Time':
        n += [named('appointment', 0x8233, 'binary', tzstruct(-540, 0, 0).hex()),
              named('appointment', 0x8234, 'string', 'Tokyo Standard Time')]
    if location:
        n.append(named('appointment', 0x8208, 'string', location))
    if recur is not None:
        n += [named('appointment', 0x8216, 'binary', recur.hex()), named('appointment', 0x8223, 'bool', True)]
    n += list(extra)
    m = {'class': 'IPM.Appointment', 'subject': subject, 'body': 'About ' + subject,
         'modified': '2024-01-02T03:04:05Z', 'created': '2024-01-01T03:04:05Z', 'named': n}
    m.update(more)
    return m


def local_day(d):
    return minutes(dt.datetime(d.year, d.month, d.day))


def series(subject, zone, first, minutes_long, freq, ptype, period, specific, end_type, count=0,
           end=None, deleted=(), moved=(), uid=1, first_dow=0, all_day=False):
    """moved: (original local start, new local start, new subject or None, new location or None[,
    body and attendees of the exception's attached message])."""
    start_off = first.hour * 60 + first.minute
    excs, dels, mods, attachments = [], [local_day(d) for d in deleted], [], []
    tz = zoneinfo.ZoneInfo(PYZONES[zone])
    for orig, new, subj, loc, *more in moved:
        excs.append((minutes(new), minutes(new) + minutes_long, minutes(orig), subj, loc) + tuple(more[:1]))
        dels.append(local_day(orig))
        mods.append(local_day(new))
        if more:
            body, people = more[0], more[1]
            utc = lambda d: d.replace(tzinfo=tz).astimezone(dt.timezone.utc).replace(tzinfo=None)
            attachments.append({'method': 'embedded', 'filename': 'Exception',
                                'props': [s('0x7FFA0040', iso(new)), s('0x7FFB0040', iso(new + dt.timedelta(minutes=minutes_long))),
                                          s('0x7FF90040', iso(utc(orig))), s('0x37140003', 2), s('0x7FFE000B', True)],
                                'message': {'class': 'IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}',
                                            'subject': subj or subject, 'body': body,
                                            'recipients': [{'name': n, 'email': a} for n, a in people]}})
    end_date = local_day(end) if end else 0x5AE980DF
    blob = recurrence(freq, ptype, period, specific, end_type, count, first_dow, local_day(first), end_date,
                      start_off, start_off + minutes_long, dels, mods, excs)
    m = appointment(subject, zone, first, minutes_long, recur=blob, uid=uid, location='Room 1',
                    all_day=all_day)
    if attachments:
        m['attachments'] = attachments
    return m


def one_off(name, address, type_='SMTP'):
    return (bytes(4) + bytes.fromhex('812B1FA4BEA310199D6E00DD010F5402') + struct.pack('<HH', 0, 0x8000 | 0x0100) +
            (name + '\0' + type_ + '\0' + address + '\0').encode('utf-16-le')).hex()


def wrapped(nid, slot):
    inner = bytes(4) + bytes(range(16)) + struct.pack('<I', nid)
    return (bytes(4) + bytes.fromhex('C091ADD3519DCF11A4A900AA0047FAA4') + bytes([0xB0 | (slot + 2)]) + inner).hex()


def s(tag, value):
    return {'tag': tag, 'value': value}


CONTACT_NID = 0x2FFFE4
W = dt.datetime


def description():
    weekly = struct.pack('<I', 0b0001010)                     # Monday, Wednesday
    cal = [
        series('Daily stand-up', 'W. Europe Standard Time', W(2024, 3, 25, 9, 0), 15, 0x200A, 0, 2 * 1440, b'',
               0x2022, count=10, deleted=[W(2024, 3, 29)],
               moved=[(W(2024, 3, 31, 9, 0), W(2024, 3, 31, 11, 30), 'Stand-up (moved)', 'Room 9',
                       'Moved: the room is taken', [('Guest Speaker', 'guest@example.com')])], uid=1),
        series('Weekly review', 'Eastern Standard Time', W(2024, 3, 4, 14, 0), 60, 0x200B, 1, 1, weekly, 0x2021,
               end=W(2024, 4, 24), deleted=[W(2024, 3, 13)],
               moved=[(W(2024, 3, 18, 14, 0), W(2024, 3, 19, 16, 0), None, None)], uid=2, first_dow=1),
        series('Month end close', 'Tokyo Standard Time', W(2024, 1, 31, 17, 0), 30, 0x200C, 2, 1,
               struct.pack('<I', 31), 0x2022, count=6, uid=3),
        series('Second Tuesday', 'AUS Eastern Standard Time', W(2024, 1, 9, 10, 0), 45, 0x200C, 3, 1,
               struct.pack('<II', 0b0000100, 2), 0x2023, uid=4),
        series('Last day', 'W. Europe Standard Time', W(2024, 1, 31, 8, 0), 30, 0x200C, 4, 2,
               struct.pack('<I', 31), 0x2022, count=5, uid=5),
        series('Anniversary', 'Eastern Standard Time', W(2024, 2, 14, 19, 0), 120, 0x200D, 2, 12,
               struct.pack('<I', 14), 0x2023, uid=6),
        series('Thanksgiving', 'Eastern Standard Time', W(2024, 11, 28, 12, 0), 240, 0x200D, 3, 12,
               struct.pack('<II', 0b0010000, 4), 0x2022, count=5, uid=7),
        series('Last Friday', 'W. Europe Standard Time', W(2024, 3, 29, 16, 0), 60, 0x200C, 3, 1,
               struct.pack('<II', 0b0100000, 5), 0x2021, end=W(2024, 12, 31), uid=8),
        appointment('Company holiday', 'W. Europe Standard Time', W(2024, 5, 1, 0, 0), 2 * 1440, all_day=True,
                    uid=9),
        appointment('Flight to New York', 'W. Europe Standard Time', W(2024, 8, 1, 10, 0), 9 * 60, uid=12,
                    end_zone='Eastern Standard Time'),
        appointment('Lunch, Tokyo; office', 'Tokyo Standard Time', W(2024, 6, 3, 12, 0), 60, uid=10,
                    location='Shinjuku; 3F, "west"'),
        dict(appointment('Planning meeting', 'Eastern Standard Time', W(2024, 7, 1, 10, 0), 90, uid=11,
                         location='Board room', extra=[named('appointment', 0x8217, 'int32', 1)]),
             **{'class': 'IPM.Schedule.Meeting.Request', 'from': 'Olga Organizer',
                'props': [s('0x5D02001F', 'olga@example.com'), s('0x0063000B', True)],
                'recipients': [
                    {'name': 'Olga Organizer', 'email': 'olga@example.com', 'props': [s('0x5FFD0003', 3)]},
                    {'name': 'Ann Attendee', 'email': 'ann@example.com', 'type': 'to',
                     'props': [s('0x5FFD0003', 1), s('0x5FFF0003', 3)]},
                    {'name': 'Opt Ional', 'email': 'opt@example.com', 'type': 'cc', 'props': [s('0x5FFD0003', 1)]},
                    {'name': 'Room 5', 'email': 'room5@example.com', 'type': 'bcc', 'props': [s('0x5FFD0003', 1)]}]}),
    ]
    tasks = [{'class': 'IPM.Task', 'subject': 'File the report', 'body': 'Quarterly', 'importance': 2,
              'named': [named('task', 0x8101, 'int32', 1), named('task', 0x8102, 'double', 0.25),
                        named('task', 0x8104, 'time', '2024-03-01T00:00:00Z'),
                        named('task', 0x8105, 'time', '2024-03-15T00:00:00Z'),
                        named('common', 0x8516, 'time', '2024-03-01T00:00:00Z'),
                        named('common', 0x8517, 'time', '2024-03-15T00:00:00Z')]}]
    photo = bytes.fromhex('FFD8FFE000104A46494600') + bytes(range(256)) * 4 + bytes.fromhex('FFD9')
    full = {'class': 'IPM.Contact', 'subject': 'Dr. Jane Q. Public-Example', 'displayName': 'Dr. Jane Q. Public-Example',
            'body': 'Met at the conference;\r\nlikes tea, not coffee.\r\nLine three \\ backslash',
            'modified': '2024-02-03T04:05:06Z',
            'props': [s('0x3A06001F', 'Jane'), s('0x3A11001F', 'Public-Example'), s('0x3A44001F', 'Quinn'),
                      s('0x3A45001F', 'Dr.'), s('0x3A05001F', 'Jr.'), s('0x3A4F001F', 'JQ'),
                      s('0x3A16001F', 'Example, Inc.'), s('0x3A18001F', 'Research; Development'),
                      s('0x3A17001F', 'Chief Scientist'), s('0x3A46001F', 'Chemist'),
                      s('0x3A08001F', '+1 555 0100'), s('0x3A1B001F', '+1 555 0101'), s('0x3A09001F', '+1 555 0102'),
                      s('0x3A2F001F', '+1 555 0103'), s('0x3A1C001F', '+1 555 0104'), s('0x3A24001F', '+1 555 0105'),
                      s('0x3A25001F', '+1 555 0106'), s('0x3A23001F', '+1 555 0107'), s('0x3A21001F', '+1 555 0108'),
                      s('0x3A1E001F', '+1 555 0109'), s('0x3A02001F', '+1 555 0110'), s('0x3A2E001F', '+1 555 0111'),
                      s('0x3A57001F', '+1 555 0112'), s('0x3A2D001F', '+1 555 0113'), s('0x3A1F001F', '+1 555 0114'),
                      s('0x3A1A001F', '+1 555 0115'), s('0x3A1D001F', '+1 555 0116'), s('0x3A2C001F', '+1 555 0117'),
                      s('0x3A4B001F', '+1 555 0118'),
                      s('0x3A5D001F', '1 Home Road\r\nFlat 2'), s('0x3A59001F', 'Hometown'), s('0x3A5C001F', 'HS'),
                      s('0x3A5B001F', '11111'), s('0x3A5A001F', 'Homeland'),
                      s('0x3A63001F', '9 Other Way'), s('0x3A5F001F', 'Otherville'), s('0x3A60001F', 'Otherland'),
                      s('0x3A51001F', 'https://example.com/jane'), s('0x3A50001F', 'https://jane.example.org/'),
                      s('0x3A420040', '1980-05-16T22:00:00Z'), s('0x3A410040', '2010-09-10T22:00:00Z'),
                      s('0x3A4D0002', 1)],
            'named': [named('address', 0x8080, 'string', 'Jane Public (jane@example.com)'),
                      named('address', 0x8082, 'string', 'SMTP'), named('address', 0x8083, 'string', 'jane@example.com'),
                      named('address', 0x8092, 'string', 'SMTP'), named('address', 0x8093, 'string', 'jq@example.org'),
                      named('address', 0x80A2, 'string', 'SMTP'),
                      named('address', 0x80A3, 'string', 'j.public@example.net'),
                      named('address', 0x8045, 'string', '100 Business Park, Suite 5'),
                      named('address', 0x8046, 'string', 'Worktown'), named('address', 0x8047, 'string', 'WS'),
                      named('address', 0x8048, 'string', '22222'), named('address', 0x8049, 'string', 'Workland'),
                      {'guid': 'public-strings', 'name': 'Keywords', 'type': 'mv-string', 'value': ['VIP', 'Science, applied']}],
            'attachments': [{'filename': 'ContactPicture.jpg', 'mime': 'image/jpeg', 'hex': photo.hex(),
                             'props': [s('0x7FFF000B', True)]}]}
    friend = {'class': 'IPM.Contact', 'subject': 'Bob Friend', 'displayName': 'Bob Friend', 'nid': CONTACT_NID,
              'props': [s('0x3A06001F', 'Bob'), s('0x3A11001F', 'Friend'), s('0x3A1C001F', '+44 7700 900123')],
              'named': [named('address', 0x8082, 'string', 'SMTP'), named('address', 0x8083, 'string', 'bob@example.com'),
                        named('address', 0x8092, 'string', 'SMTP'), named('address', 0x8093, 'string', 'bob2@example.com')]}
    dlist = {'class': 'IPM.DistList', 'subject': 'Team list', 'displayName': 'Team list',
             'named': [{'guid': 'address', 'lid': '0x8055', 'type': 'mv-binary',
                        'value': [one_off('Carl', 'carl@example.com'), wrapped(CONTACT_NID, 2),
                                  one_off('Ex User', '/o=Org/cn=ex', 'EX')]},
                       {'guid': 'address', 'lid': '0x8054', 'type': 'mv-binary',
                        'value': [one_off('Carl', 'carl@example.com'), one_off('Bob Friend', 'bob2@example.com'),
                                  one_off('Ex User', '/o=Org/cn=ex', 'EX')]}]}
    contacts = [full, friend, dlist]
    good = {'variant': 'unicode', 'encoding': 'permute', 'folders': [
        {'name': 'Calendar', 'class': 'IPF.Appointment', 'messages': cal},
        {'name': 'Tasks', 'class': 'IPF.Task', 'messages': tasks},
        {'name': 'Contacts', 'class': 'IPF.Contact', 'messages': contacts}]}
    return good


def damaged():
    """Items whose blobs or fields cannot be read whole: each is written without that part."""
    ok = recurrence(0x200B, 1, 1, struct.pack('<I', 2), 0x2022, 4, 0, local_day(W(2024, 1, 1)), 0, 540, 600)
    cut = ok[:40]                                                     # counts past the data
    huge_count = ok[:38] + struct.pack("<I", 0x40000000) + ok[42:]   # DeletedInstanceCount far outside
    unknown = ok[:6] + struct.pack('<H', 0x0009) + ok[8:]            # PatternType 9
    bad_zone = tzdefinition('Broken', [tzrule(1601, -60, 0, -60, (13, 0, 5, 3), (3, 0, 5, 2))])
    items = []
    for i, (what, blob) in enumerate([('cut', cut), ('huge count', huge_count), ('unknown pattern', unknown)]):
        a = appointment('Damaged ' + what, None, W(2024, 1, 1, 9, 0), 60, uid=40 + i)
        a['named'] += [named('appointment', 0x8216, 'binary', blob.hex()), named('appointment', 0x8223, 'bool', True)]
        items.append(a)
    z = appointment('Damaged zone', None, W(2024, 1, 1, 9, 0), 60, uid=50)
    z['named'].append(named('appointment', 0x825E, 'binary', bad_zone.hex()))
    items.append(z)
    big = {'class': 'IPM.Contact', 'subject': 'Huge note', 'displayName': 'Huge note', 'body': 'x' * (10 << 20)}
    return {'variant': 'unicode', 'encoding': 'permute', 'folders': [
        {'name': 'Calendar', 'class': 'IPF.Appointment', 'messages': items},
        {'name': 'Contacts', 'class': 'IPF.Contact', 'messages': [big]}]}


def hostile():
    """Items whose text holds line ends where a reader would take them for structure."""
    evil = '\r\nX-INJECTED:1\r\nATTENDEE:mailto:evil@example.com'
    meeting = dict(appointment('Plan\rahead', None, W(2024, 7, 1, 10, 0), 60, uid=60,
                               extra=[named('appointment', 0x8217, 'int32', 1),
                                      {'guid': 'public-strings', 'name': 'Keywords', 'type': 'mv-string',
                                       'value': ['a,b', 'c' + evil]}]),
                   **{'class': 'IPM.Schedule.Meeting.Request', 'from': 'Olga' + evil,
                      'body': 'one\rtwo' + evil,
                      'props': [s('0x5D02001F', 'olga@example.com' + evil)],
                      'recipients': [{'name': 'Ann' + evil, 'email': 'ann@example.com\rX-INJECTED:1', 'type': 'to',
                                      'props': [s('0x39FE001F', 'ann@example.com\rX-INJECTED:1')]},
                                     {'name': 'Bob', 'email': 'bob@example.com' + evil, 'type': 'cc',
                                      'props': [s('0x39FE001F', 'bob@example.com' + evil)]}]})
    # A placeholder reminder delta with the reminder set, and no signal time.
    reminder = appointment('Placeholder reminder', None, W(2024, 7, 2, 10, 0), 60, uid=61)
    reminder['named'] = [n for n in reminder['named'] if n['lid'] != '0x8501']
    reminder['named'].append(named('common', 0x8501, 'int32', 0x5AE980E1))
    none = '4501-01-01T00:00:00Z'
    task = {'class': 'IPM.Task', 'subject': 'Someday', 'modified': none,
            'named': [named('task', 0x8104, 'time', none), named('task', 0x8105, 'time', none),
                      named('task', 0x810F, 'time', none), named('task', 0x8101, 'int32', 2)]}
    dlist = {'class': 'IPM.DistList', 'subject': 'Evil list', 'displayName': 'Evil list',
             'named': [{'guid': 'address', 'lid': '0x8054', 'type': 'mv-binary',
                        'value': [one_off('Carl', 'carl@example.com\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Evil'),
                                  one_off('Dan', 'dan@example.com')]}]}
    contact = {'class': 'IPM.Contact', 'subject': 'Pat', 'displayName': 'Pat',
               'attachments': [{'filename': 'ContactPicture.jpg', 'mime': 'image/png\r\nEMAIL:evil@example.com',
                                'hex': 'FFD8FFD9', 'props': [s('0x7FFF000B', True)]}]}
    return {'variant': 'unicode', 'encoding': 'permute', 'folders': [
        {'name': 'Calendar', 'class': 'IPF.Appointment', 'messages': [meeting, reminder]},
        {'name': 'Tasks', 'class': 'IPF.Task', 'messages': [task]},
        {'name': 'Contacts', 'class': 'IPF.Contact', 'messages': [dlist, contact]}]}
