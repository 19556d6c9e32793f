#!/usr/bin/env python3
"""Stack use of the engine's lane kernel, read from the machine code.

For every function of the library whose name holds the pattern (default
clip_kernel): its stack frame (sub rsp in the prologue, pushed registers),
its instruction count and its stack references (memory operands relative to
rsp, and to rbp when the function keeps a frame pointer), split into loads
and stores. With the debug information of a RelWithDebInfo build, every
instruction is then placed, by its chain of inlined calls (addr2line -i), in
the vertex-count body run_body<N> it belongs to and in the step of that body
(node test, leaf test, cut, walk, ...), so that the counts can be compared
body by body before and after a change of the kernel. The counts are
static (instructions in the code, not executed ones), unless a callgrind
profile recorded with --dump-instr=yes is given: then every instruction is
weighted by the times it ran, and the tables count executed instructions and
executed stack references (per cell with --cells), with the library's other
functions listed by their executed instructions:

  bench/engine/frame_report.py [build/lib/libunit_engine.so] [--pattern clip_kernel] [--no-bodies]
      [--callgrind callgrind.out --cells N]

for instance, for 10^5 cells in double:

  valgrind --tool=callgrind --instr-atstart=no --dump-instr=yes --callgrind-out-file=cg.out \
      build/bin/engine_cells double unit 100000 1 1
  bench/engine/frame_report.py --callgrind cg.out --cells 100000

A perf profile (perf record -e cpu-clock, for instance, where the machine has
no hardware counters) is read the same way with --perf perf.data: the tables
then count samples, that is time, instead of instructions.
"""
import argparse
import collections
import re
import subprocess
import sys

HEADER = re.compile(r'^([0-9a-f]+) <(.*)>:$')
INSN = re.compile(r'^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$')
SUB_RSP = re.compile(r'^\$0x([0-9a-f]+),%rsp$')

# Inlined steps, matched innermost first against the demangled names of the
# chain; the first match names the step of an instruction.
STEPS = [
    ('admits', 'node test (lanes)'),
    ('lane_node_constants', 'node constants'),
    ('gather_node_bound', 'node constants'),
    ('push_children', 'child order'),
    ('box_distance2', 'child order'),
    ('make_cut_plane', 'bisector'),
    ('lane_distances', 'leaf test'),
    ('lane_cut', 'cut'),
    ('rotate', 'cut'),
    ('seed_distances', 'seed distances'),
    ('write_lanes', 'write-back'),
    ('load_lanes', 'load'),
    ('single_run', 'run masks'),
    ('run_starts', 'run masks'),
    ('several_runs', 'run masks'),
    ('bit_count64', 'run masks'),
    ('walk_next', 'walk'),
    ('walk_pop', 'walk'),
    ('walk_push', 'walk'),
    ('next_seed_in_lanes', 'walk'),
    ('arrays_state', 'arrays state'),
    ('clip_half_plane', 'arrays state'),
    ('next_cutting_seed', 'arrays state'),
    ('node_may_cut', 'arrays state'),
]
BODY = re.compile(r'run_body<(\d+),')


def short_name(name):
    """clip_kernel<PlainArith, Sse2Lanes<double>, ..., DenseBspSeeds ...>."""
    t = 'double' if re.search(r'(Sse2|Scalar)Lanes<double\b', name) else \
        'float' if re.search(r'(Sse2|Scalar)Lanes<float\b', name) else '?'
    lanes = 'sse2' if 'Sse2Lanes' in name else 'scalar' if 'ScalarLanes' in name else '-'
    seeds = 'dense' if 'DenseBspSeeds' in name else 'views' if 'BspSeeds' in name else '-'
    base = name.split('<', 1)[0].split('::')[-1].split(' ')[-1]
    return f'{base}<{t}, {lanes}, {seeds}>'


def functions(lib, pattern):
    out = subprocess.run(['objdump', '-d', '-C', '-w', '--no-show-raw-insn', lib],
                         check=True, capture_output=True, text=True).stdout
    current = None
    for line in out.splitlines():
        m = HEADER.match(line)
        if m:
            current = (int(m.group(1), 16), m.group(2), []) if pattern in m.group(2) else None
            if current:
                yield current
            continue
        if current is None:
            continue
        m = INSN.match(line)
        if m:
            current[2].append((int(m.group(1), 16), m.group(2), m.group(3).split('#')[0].strip()))


def stack_refs(insns):
    """Frame size, pushes, whether rbp is a frame pointer, and the stack references."""
    frame, pushes, fp = 0, 0, False
    for _, op, args in insns[:24]:
        if op == 'push':
            pushes += 1
        if op == 'mov' and args == '%rsp,%rbp':
            fp = True
        m = SUB_RSP.match(args) if op == 'sub' else None
        if m and frame == 0:
            frame = int(m.group(1), 16)
    base = r'\((%rsp|%rbp)' if fp else r'\(%rsp'
    ref = re.compile(r'(-?0x[0-9a-f]+)?' + base + r'[,)]')
    refs = {}
    for addr, op, args in insns:
        if op.startswith('lea') or op.startswith('nop'):
            continue
        operands = split_operands(args)
        mem = [i for i, o in enumerate(operands) if ref.search(o)]
        if not mem:
            continue
        # AT&T order: the last operand is written, except by compares and tests.
        stores = op.startswith(('mov', 'vmov', 'cvt', 'vcvt', 'set', 'pextr', 'vpextr', 'extract',
                                'vextract', 'stos')) and mem[-1] == len(operands) - 1
        refs[addr] = 'store' if stores else 'load'
    return frame, pushes, fp, refs


def split_operands(args):
    parts, depth, cur = [], 0, ''
    for ch in args:
        if ch == '(':
            depth += 1
        elif ch == ')':
            depth -= 1
        if ch == ',' and depth == 0:
            parts.append(cur)
            cur = ''
        else:
            cur += ch
    if cur:
        parts.append(cur)
    return [p.strip() for p in parts]


def inline_chains(lib, addrs):
    """address -> demangled function names of its inline chain, innermost first."""
    text = '\n'.join(hex(a) for a in addrs) + '\n'
    out = subprocess.run(['addr2line', '-a', '-i', '-f', '-C', '-e', lib], input=text,
                         check=True, capture_output=True, text=True).stdout.splitlines()
    chains, addr, names, k = {}, None, [], 0
    while k < len(out):
        line = out[k]
        if re.match(r'^0x[0-9a-f]+$', line):
            if addr is not None:
                chains[addr] = names
            addr, names = int(line, 16), []
            k += 1
            continue
        names.append(line)
        k += 2  # the function, then its file:line
    if addr is not None:
        chains[addr] = names
    return chains


def callgrind_counts(path, lib):
    """Executed instructions per address of the library (self cost, calls left out)."""
    import os
    counts = collections.Counter()
    names, ob, last, skip = {}, None, 0, False
    target = os.path.realpath(lib)
    with open(path) as f:
        for line in f:
            if line.startswith(('ob=', 'cob=')):
                m = re.match(r'^c?ob=\((\d+)\)\s*(.*)$', line.strip())
                if m.group(2):
                    names[m.group(1)] = os.path.realpath(m.group(2))
                if line.startswith('ob='):
                    ob = names.get(m.group(1))
                continue
            if line.startswith('calls='):
                skip = True
                continue
            if not line or not (line[0] in '+-*' or line[0:2] == '0x'):
                continue
            parts = line.split()
            pos = parts[0]
            if pos.startswith('0x'):
                addr = int(pos, 16)
            elif pos.startswith('+'):
                addr = last + int(pos[1:], 16 if pos[1:].startswith('0x') else 10)
            elif pos.startswith('-'):
                addr = last - int(pos[1:], 16 if pos[1:].startswith('0x') else 10)
            else:
                addr = last
            last = addr
            if skip:
                skip = False
                continue
            if ob == target and len(parts) >= 3:
                counts[addr] += int(parts[2])
    return counts


def perf_counts(path, lib):
    """Samples per address of the library, from perf script's symbol offsets
    (mangled names on both sides, which match exactly)."""
    import os
    starts = {}
    for line in subprocess.run(['objdump', '-d', '-w', '--no-show-raw-insn', lib],
                               check=True, capture_output=True, text=True).stdout.splitlines():
        m = HEADER.match(line)
        if m:
            starts[m.group(2)] = int(m.group(1), 16)
    out = subprocess.run(['perf', 'script', '--no-demangle', '-i', path, '-F', 'ip,sym,symoff,dso'],
                         check=True, capture_output=True, text=True).stdout
    target = os.path.realpath(lib)
    counts = collections.Counter()
    for line in out.splitlines():
        line = line.strip()
        if not line.endswith(')'):
            continue
        at = line.rfind(' (')
        if os.path.realpath(line[at + 2:-1]) != target:
            continue
        symoff = line[:at].split(' ', 1)[-1]
        plus = symoff.rfind('+0x')
        if plus < 0 or symoff[:plus] not in starts:
            continue
        counts[starts[symoff[:plus]] + int(symoff[plus + 3:], 16)] += 1
    return counts


def step_of(chain):
    body = None
    for name in chain:
        m = BODY.search(name)
        if m:
            body = int(m.group(1))
            break
    step = None
    for name in chain:
        plain = name.split('(')[0]
        for key, label in STEPS:
            if re.search(r'\b' + key + r'\b', plain):
                step = label
                break
        if step or BODY.search(name):
            break
    return body, step or ('body' if body else 'entry and dispatch')


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('lib', nargs='?', default='build/lib/libunit_engine.so')
    ap.add_argument('--pattern', default='clip_kernel')
    ap.add_argument('--no-bodies', action='store_true', help='only the per-function table')
    ap.add_argument('--callgrind', help='callgrind profile (--dump-instr=yes) to weight the instructions')
    ap.add_argument('--perf', help='perf profile (perf.data) to weight the instructions by samples')
    ap.add_argument('--cells', type=float, default=0, help='cells of the profile, for per-cell figures')
    a = ap.parse_args()
    if a.callgrind or a.perf:
        return dynamic(a)
    found = [f for f in functions(a.lib, a.pattern) if '@plt' not in f[1]]
    if not found:
        print(f'no function of {a.lib} holds "{a.pattern}"; it may be inlined into its caller '
              f'(try --pattern engine_run)')
        return 1
    print(f'{a.lib}: functions holding "{a.pattern}"')
    print(f'{"instance":40} {"address":>10} {"frame":>6} {"pushes":>6} {"insns":>6} {"stack refs":>10} '
          f'{"loads":>6} {"stores":>6} {"calls":>5}')
    details = []
    for start, name, insns in found:
        frame, pushes, fp, refs = stack_refs(insns)
        loads = sum(1 for v in refs.values() if v == 'load')
        calls = sorted({args for _, op, args in insns if op.startswith('call')})
        print(f'{short_name(name):40} {start:>10x} {frame:>6} {pushes:>6} {len(insns):>6} {len(refs):>10} '
              f'{loads:>6} {len(refs) - loads:>6} {len(calls):>5}' + ('  (rbp frame)' if fp else ''))
        details.append((name, insns, refs, calls))
    if a.no_bodies:
        return 0
    for name, insns, refs, calls in details:
        chains = inline_chains(a.lib, [addr for addr, _, _ in insns])
        table = collections.defaultdict(lambda: [0, 0, 0])
        for addr, _, _ in insns:
            body, step = step_of(chains.get(addr, []))
            for key in ((body, step), (body, '(all)')):
                table[key][0] += 1
                if addr in refs:
                    table[key][1 if refs[addr] == 'load' else 2] += 1
        print(f'\n{short_name(name)}: per body and step (instructions, stack loads, stack stores)')
        print(f'{"body":>5} {"step":24} {"insns":>6} {"loads":>6} {"stores":>6}')
        for (body, step), (n, l, s) in sorted(table.items(), key=lambda kv: (kv[0][0] or 0, kv[0][1] != '(all)', kv[0][1])):
            print(f'{body if body else "-":>5} {step:24} {n:>6} {l:>6} {s:>6}')
        if calls:
            print('calls out of line: ' + '; '.join(c.split('<', 1)[-1][:90] if '<' in c else c for c in calls))
    return 0


def dynamic(a):
    everything = list(functions(a.lib, ''))
    if a.callgrind:
        counts = callgrind_counts(a.callgrind, a.lib)
        what, source = 'executed instructions', f'callgrind {a.callgrind}'
    else:
        counts = perf_counts(a.perf, a.lib)
        what, source = 'samples', f'perf {a.perf}'
    total = sum(counts.values())
    if total == 0:
        print(f'no {what} of {a.lib} in the profile')
        return 1
    per = a.cells if a.cells > 0 else 1
    unit = 'per cell' if a.cells > 0 else 'in all'
    print(f'{a.lib}: {what} {unit}, by function ({source})')
    rows = []
    for start, name, insns in everything:
        n = sum(counts.get(addr, 0) for addr, _, _ in insns)
        if n:
            rows.append((n, name))
    for n, name in sorted(rows, reverse=True):
        label = short_name(name) if a.pattern in name else name.split('(')[0][-70:]
        print(f'{n / per:12.1f} {100.0 * n / total:6.1f}%  {label}')
    for start, name, insns in everything:
        if a.pattern not in name or '@plt' in name:
            continue
        executed = sum(counts.get(addr, 0) for addr, _, _ in insns)
        if executed == 0:
            continue
        frame, pushes, fp, refs = stack_refs(insns)
        chains = inline_chains(a.lib, [addr for addr, _, _ in insns])
        table = collections.defaultdict(lambda: [0, 0, 0])
        for addr, _, _ in insns:
            c = counts.get(addr, 0)
            if not c:
                continue
            body, step = step_of(chains.get(addr, []))
            for key in ((body, step), (body, '(all)'), (0, '(all bodies and entry)'),
                        (9, step if body else '(outside the bodies)')):
                table[key][0] += c
                if addr in refs:
                    table[key][1 if refs[addr] == 'load' else 2] += c
        print(f'\n{short_name(name)}: {what} {unit}, per body and step (all, at stack loads, at stack stores)')
        print(f'{"body":>5} {"step":24} {"insns":>9} {"share":>6} {"loads":>8} {"stores":>8}')
        for (body, step), (n, l, s) in sorted(table.items(), key=lambda kv: (kv[0][0] or 0, kv[0][1] != '(all)', kv[0][1])):
            mark = '3-8' if body == 9 else body if body else '-'
            print(f'{mark:>5} {step:24} {n / per:9.1f} {100.0 * n / executed:5.1f}% '
                  f'{l / per:8.1f} {s / per:8.1f}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
