#!/usr/bin/python3
"""Builds the speaker-embedding model resources/models/voices.onnx.

No pretrained speaker model can be had, so the application ships its own: the
mean and spread of the log-mel features over the loud frames of an utterance
(the mean less its own average, so that loudness does not count), then a linear
projection fitted to tell voices apart (within-voice whitening, then the
directions that spread the voices' means most).

The fit uses voices recorded from real people (flite's awb and rms, festival's
Czech krb and ph) and espeak-ng's variants, each multiplied into many speakers
by a scaling of the vocal tract with sox (its speed effect scales formants
and pitch together) and, for espeak-ng, by its own pitch setting; sox also varies each utterance's tempo, pitch and level a
little, as one person varies. Some speakers are held out of the fit and the script reports how
well the model separates them.

The features are computed by the application's own extractor (the helper
dazo-embed-wavs, run on a statistics-only model), so the fit sees exactly what
the application will. Everything is seeded: the same tools give the same
bytes.

Usage: /usr/bin/python3 tools/voices_model/build_model.py BUILD_DIR
  BUILD_DIR is a configured build holding tools/voices_model/dazo-embed-wavs.
  Writes resources/models/voices.onnx and prints the held-out report.
"""

import concurrent.futures
import hashlib
import os
import random
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "resources", "models", "voices.onnx")

FEATURES = 80       # the extractor's fbank width
LOUD_RANGE = 4.0    # frames within this many nats of the loudest frame's mean log energy
STATS = 3 * FEATURES  # mean shape, spread, spread of the change
DIM = 48            # embedding dimension
UTTERANCES = 12     # per speaker
SEED = 20261219

ENGLISH = [
    "Good morning, everyone, let us start with the budget for the next quarter.",
    "I think we should move the release to the end of the month.",
    "Could you share the slides again? The screen froze for a moment.",
    "The customer asked for a discount if we sign the contract this week.",
    "We tested the new version on three machines and found two problems.",
    "Please send me the numbers before lunch so I can check them.",
    "Our team is still waiting for the design of the settings page.",
    "The meeting with the suppliers moved to Thursday afternoon.",
    "I agree with the plan, but the deadline looks too tight to me.",
    "Let me write that down: two new servers and one more developer.",
    "Nobody replied to my message about the broken build yesterday.",
    "The office will be closed on Monday because of the holiday.",
    "If the tests pass tonight, we can publish the update tomorrow.",
    "I will call the bank and ask about the new payment terms.",
    "The report says sales grew by twelve percent in the north.",
    "We need a shorter answer for the support team, not a long manual.",
    "Who is responsible for the translation of the user guide?",
    "The sound was much better after you changed the microphone.",
    "Let us take a short break and meet again in ten minutes.",
    "My last question is about the training for the new staff.",
]

CZECH = [
    "Dobrý den všem, začneme rozpočtem na příští čtvrtletí.",
    "Myslím, že bychom měli vydání posunout na konec měsíce.",
    "Můžete prosím znovu sdílet obrazovku? Na chvíli zamrzla.",
    "Zákazník chce slevu, pokud smlouvu podepíšeme tento týden.",
    "Novou verzi jsme zkoušeli na třech počítačích a našli dvě chyby.",
    "Pošlete mi prosím čísla před obědem, abych je mohl zkontrolovat.",
    "Náš tým stále čeká na návrh stránky s nastavením.",
    "Schůzka s dodavateli se přesunula na čtvrtek odpoledne.",
    "S plánem souhlasím, ale termín se mi zdá příliš krátký.",
    "Zapíšu si to: dva nové servery a jeden vývojář navíc.",
    "Na mou zprávu o rozbitém sestavení včera nikdo neodpověděl.",
    "Kancelář bude v pondělí kvůli svátku zavřená.",
    "Pokud testy v noci projdou, můžeme aktualizaci vydat zítra.",
    "Zavolám do banky a zeptám se na nové platební podmínky.",
    "Zpráva říká, že prodej na severu vzrostl o dvanáct procent.",
    "Pro podporu potřebujeme kratší odpověď, ne dlouhý návod.",
    "Kdo má na starosti překlad uživatelské příručky?",
    "Zvuk byl mnohem lepší, když jste vyměnil mikrofon.",
    "Dáme si krátkou přestávku a sejdeme se za deset minut.",
    "Poslední otázka se týká školení nových zaměstnanců.",
]

# (name, engine, argument, language); the real voices first.
BASES = [
    ("awb", "flite", "awb", "en"),
    ("rms", "flite", "rms", "en"),
    ("krb", "festival", "voice_czech_krb", "cs"),
    ("ph", "festival", "voice_czech_ph", "cs"),
] + [("espeak-" + v, "espeak", "en+" + v, "en")
     for v in ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5",
               "croak", "klatt", "klatt2", "klatt3"]]

# A speaker is a base voice with its vocal tract scaled by a factor and, for
# espeak-ng, its pitch set (None: the voice's own). flite's f0 target moves
# its voices too little to make another person, so the real voices vary by
# their vocal tract alone, in steps of about 10 %.
REAL_PERTURBATIONS = [(f, None) for f in (0.82, 0.9, 1.0, 1.1, 1.21)]
ESPEAK_PERTURBATIONS = [(1.0, 35), (0.92, 50), (1.08, 65)]
PERTURBATIONS = {"flite": REAL_PERTURBATIONS, "festival": REAL_PERTURBATIONS,
                 "espeak": ESPEAK_PERTURBATIONS}

# Held out of the fit: a whole real voice, a real voice's own recordings
# shifted by amounts the fit never saw, and whole espeak-ng variants (the
# ones the tests speak with).
HELD_OUT_BASES = {"rms", "espeak-m2", "espeak-f2", "espeak-m5"}
HELD_OUT_SPEAKERS = {("awb", 1.1, None), ("krb", 0.9, None), ("ph", 1.21, None)}

# More espeak-ng variants that the fit never sees, each as itself, only for
# the report. Their utterances come from a random stream of their own, so they
# leave the fit, and so the model's bytes, as they are.
UNSEEN = [("espeak-" + v, "espeak", "en+" + v, "en")
          for v in ["Andy", "aunty", "david", "edward", "m8", "Michael", "grandpa", "linda",
                    "steph", "paul", "robert", "adam"]]


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def synthesize(engine, arg, pitch, text, path):
    if engine == "flite":
        run(["flite", "-voice", arg, "-t", text, "-o", path])
    elif engine == "espeak":
        run(["espeak-ng", "-v", arg] + ([] if pitch is None else ["-p", str(pitch)])
            + ["-w", path, text])
    else:
        # festival's Czech voices read ISO-8859-2 text
        txt = path + ".txt"
        with open(txt, "wb") as f:
            f.write(text.encode("iso-8859-2"))
        run(["text2wave", "-eval", "(%s)" % arg, txt, "-o", path])


def make_utterance(job):
    base, tract, pitch, text, jitter, path = job
    name, engine, arg, _ = base
    raw = path + ".raw.wav"
    synthesize(engine, arg, pitch, text, raw)
    tempo, cents, gain = jitter
    effects = ["speed", "%.4f" % tract, "pitch", "%.1f" % cents, "tempo", "%.4f" % tempo,
               "gain", "%.2f" % gain, "rate", "16000"]
    run(["sox", "-D", "-V1", raw, "-r", "16000", "-c", "1", "-b", "16", path] + effects)
    os.remove(raw)
    if os.path.exists(raw + ".txt"):
        os.remove(raw + ".txt")
    return path


def corpus(work):
    """Every utterance as (speaker key, held out, path), and those of the
    unseen variants as (speaker key, path), synthesised in work."""
    rng = random.Random(SEED)
    jobs, items = [], []
    for base in BASES:
        name, _, _, lang = base
        texts = CZECH if lang == "cs" else ENGLISH
        for tract, pitch in PERTURBATIONS[base[1]]:
            key = (name, tract, pitch)
            held = name in HELD_OUT_BASES or key in HELD_OUT_SPEAKERS
            for u, text in enumerate(rng.sample(texts, UTTERANCES)):
                jitter = (rng.uniform(0.9, 1.1), rng.uniform(-40, 40), rng.uniform(-9, -1))
                path = os.path.join(work, "%s_%s_%s_%02d.wav" % (name, tract, pitch, u))
                jobs.append((base, tract, pitch, text, jitter, path))
                items.append((key, held, path))
    unseen_rng = random.Random(SEED + 1)
    unseen = []
    for base in UNSEEN:
        key = (base[0], 1.0, None)
        for u, text in enumerate(unseen_rng.sample(ENGLISH, UTTERANCES)):
            jitter = (unseen_rng.uniform(0.9, 1.1), unseen_rng.uniform(-40, 40),
                      unseen_rng.uniform(-9, -1))
            path = os.path.join(work, "%s_unseen_%02d.wav" % (base[0], u))
            jobs.append((base, 1.0, None, text, jitter, path))
            unseen.append((key, path))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        list(pool.map(make_utterance, jobs))
    return items, unseen


def stats_graph(nodes, inits):
    """Nodes from the features x [1, T, 80] to the statistics "stats" [1, STATS]."""
    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))

    const("axis1", [1], np.int64)
    const("axis2", [2], np.int64)
    const("range", [LOUD_RANGE])
    const("floor", [1e-6])
    const("flat", [1, STATS], np.int64)
    const("zero", [0], np.int64)
    const("one", [1], np.int64)
    const("minus_one", [-1], np.int64)
    const("big", [2**62], np.int64)
    const("unit", [1.0])
    n = helper.make_node
    nodes += [
        # loudness of each frame and the loud frames' mask
        n("ReduceMean", ["x"], ["energy"], axes=[2], keepdims=1),
        n("ReduceMax", ["energy"], ["peak"], axes=[1], keepdims=1),
        n("Sub", ["peak", "range"], ["gate"]),
        n("Greater", ["energy", "gate"], ["loud"]),
        n("Cast", ["loud"], ["mask"], to=TensorProto.FLOAT),
        n("ReduceSum", ["mask", "axis1"], ["count"], keepdims=1),
        # mean and standard deviation over the loud frames
        n("Mul", ["x", "mask"], ["xm"]),
        n("ReduceSum", ["xm", "axis1"], ["xsum"], keepdims=1),
        n("Div", ["xsum", "count"], ["mean"]),
        n("Sub", ["x", "mean"], ["dev"]),
        n("Mul", ["dev", "dev"], ["dev2"]),
        n("Mul", ["dev2", "mask"], ["dev2m"]),
        n("ReduceSum", ["dev2m", "axis1"], ["vsum"], keepdims=1),
        n("Div", ["vsum", "count"], ["var"]),
        n("Add", ["var", "floor"], ["varf"]),
        n("Sqrt", ["varf"], ["std"]),
        # the mean spectrum without its level
        n("ReduceMean", ["mean"], ["level"], axes=[2], keepdims=1),
        n("Sub", ["mean", "level"], ["shape"]),
        # how fast the spectrum moves: the spread of its frame-to-frame change
        n("Slice", ["x", "one", "big", "axis1"], ["later"]),
        n("Slice", ["x", "zero", "minus_one", "axis1"], ["earlier"]),
        n("Sub", ["later", "earlier"], ["delta"]),
        n("Slice", ["mask", "one", "big", "axis1"], ["mask_later"]),
        n("Slice", ["mask", "zero", "minus_one", "axis1"], ["mask_earlier"]),
        n("Mul", ["mask_later", "mask_earlier"], ["dmask"]),
        n("ReduceSum", ["dmask", "axis1"], ["dcount0"], keepdims=1),
        n("Max", ["dcount0", "unit"], ["dcount"]),
        n("Mul", ["delta", "delta"], ["delta2"]),
        n("Mul", ["delta2", "dmask"], ["delta2m"]),
        n("ReduceSum", ["delta2m", "axis1"], ["dsum"], keepdims=1),
        n("Div", ["dsum", "dcount"], ["dvar"]),
        n("Add", ["dvar", "floor"], ["dvarf"]),
        n("Sqrt", ["dvarf"], ["dstd"]),
        n("Concat", ["shape", "std", "dstd"], ["both"], axis=2),
        n("Reshape", ["both", "flat"], ["stats"]),
    ]


def make_model(dim, projection=None, offset=None):
    nodes, inits = [], []
    stats_graph(nodes, inits)
    if projection is None:
        nodes.append(helper.make_node("Identity", ["stats"], ["embedding"]))
    else:
        inits.append(numpy_helper.from_array(offset.astype(np.float32), "offset"))
        inits.append(numpy_helper.from_array(projection.astype(np.float32), "projection"))
        nodes += [helper.make_node("Sub", ["stats", "offset"], ["centred"]),
                  helper.make_node("MatMul", ["centred", "projection"], ["embedding"])]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", FEATURES])
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])
    graph = helper.make_graph(nodes, "voices", [x], [y], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="dazo-voices", producer_version="1")
    model.ir_version = 8
    for k, v in [("framework", "wespeaker"), ("sample_rate", "16000"),
                 ("output_dim", str(dim)), ("normalize_samples", "1"), ("language", "any"),
                 ("feature_normalize_type", "")]:
        e = model.metadata_props.add()
        e.key, e.value = k, v
    onnx.checker.check_model(model)
    return model


def embed(build, model_path, paths):
    tool = os.path.join(build, "tools", "voices_model", "dazo-embed-wavs")
    out = subprocess.run([tool, model_path], input="\n".join(paths) + "\n", check=True,
                         capture_output=True, text=True).stdout
    return np.array([[float(x) for x in line.split()] for line in out.splitlines()])


def fit(stats, labels):
    """Within-voice whitening, then the DIM directions that spread the voices most."""
    x = stats.astype(np.float64)
    mu = x.mean(axis=0)
    classes = sorted(set(labels))
    means = np.array([x[[l == c for l in labels]].mean(axis=0) for c in classes])
    within = np.zeros((x.shape[1], x.shape[1]))
    for c, m in zip(classes, means):
        d = x[[l == c for l in labels]] - m
        within += d.T @ d
    within /= len(x)
    within += np.eye(len(within)) * 1e-3 * np.trace(within) / len(within)
    w_val, w_vec = np.linalg.eigh(within)
    whiten = w_vec / np.sqrt(w_val)
    between = (means - mu) @ whiten
    b_val, b_vec = np.linalg.eigh(between.T @ between / len(classes))
    order = np.argsort(b_val)[::-1][:DIM]
    # Each direction keeps unit spread within a voice; a fixed sign per
    # direction makes the result independent of the solver's choice.
    vec = b_vec[:, order]
    vec *= np.sign(vec[np.argmax(np.abs(vec), axis=0), range(vec.shape[1])])
    projection = whiten @ vec
    # Rounded, so that the last bits of the solver never reach the file.
    return np.round(mu, 6), np.round(projection, 6), b_val[order]


def cosines(e, keys):
    n = e / np.linalg.norm(e, axis=1, keepdims=True)
    sim = n @ n.T
    same, diff = [], []
    for i in range(len(keys)):
        for j in range(i + 1, len(keys)):
            (same if keys[i] == keys[j] else diff).append(sim[i, j])
    return np.array(same), np.array(diff)


def equal_error(same, diff):
    best = (1.0, 0.0)
    for t in np.linspace(-1, 1, 401):
        miss, false = np.mean(same < t), np.mean(diff >= t)
        best = min(best, (max(miss, false), t))
    return best


def report(e, keys, title):
    same, diff = cosines(e, keys)
    err, t = equal_error(same, diff)
    print("%s: %d utterances of %d speakers" % (title, len(keys), len(set(keys))))
    print("  same speaker cosine: mean %.3f, 5th percentile %.3f, min %.3f"
          % (same.mean(), np.percentile(same, 5), same.min()))
    print("  different speakers:  mean %.3f, 95th percentile %.3f, max %.3f"
          % (diff.mean(), np.percentile(diff, 95), diff.max()))
    print("  equal error rate %.2f%% at cosine %.3f; same >= 0.75: %.1f%%, different < 0.5: %.1f%%"
          % (100 * err, t, 100 * np.mean(same >= 0.75), 100 * np.mean(diff < 0.5)))
    # per base voice pair: the closest two different speakers' mean vectors
    speakers = sorted(set(keys))
    means = np.array([e[[k == s for k in keys]].mean(axis=0) for s in speakers])
    means /= np.linalg.norm(means, axis=1, keepdims=True)
    msim = means @ means.T - 2 * np.eye(len(speakers))
    i, j = np.unravel_index(np.argmax(msim), msim.shape)
    print("  closest two speakers' centroids: %s and %s, cosine %.3f"
          % (speakers[i], speakers[j], msim[i, j]))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="dazo-voices-") as work:
        items, unseen = corpus(work)
        keys = [k for k, _, _ in items]
        held = np.array([h for _, h, _ in items])
        stats_path = os.path.join(work, "stats.onnx")
        onnx.save(make_model(STATS), stats_path)
        stats = embed(build, stats_path, [p for _, _, p in items])
        train_keys = [k for k, h in zip(keys, held) if not h]
        offset, projection, spread = fit(stats[~held], train_keys)
        model = make_model(DIM, projection, offset)
        os.makedirs(os.path.dirname(OUT), exist_ok=True)
        onnx.save(model, OUT)
        e = embed(build, OUT, [p for _, _, p in items])
        e_unseen = embed(build, OUT, [p for _, p in unseen])
    print("fitted on %d speakers; between-voice spread of the first directions: %s"
          % (len(set(train_keys)), " ".join("%.0f" % s for s in spread[:6])))
    report(e[~held], train_keys, "fitted speakers")
    report(e[held], [k for k, h in zip(keys, held) if h], "held-out speakers")
    real = held & np.array([not k[0].startswith("espeak-") for k in keys])
    report(e[real], [k for k, r in zip(keys, real) if r], "held-out speakers of real voices")
    report(e_unseen, [k for k, _ in unseen], "espeak-ng variants never in the fit")
    with open(OUT, "rb") as f:
        print("%s: %d bytes, sha256 %s" % (os.path.relpath(OUT, ROOT), os.path.getsize(OUT),
                                          hashlib.sha256(f.read()).hexdigest()))


if __name__ == "__main__":
    main()
