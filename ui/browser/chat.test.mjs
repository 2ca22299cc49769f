// The chat in headless Chromium through the stub host: asking, streaming, finished
// answers with notes and sources, hostile answers, the alert and the keys.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { answer, coreReplies } from './fixtures.mjs';
import { accessibilityViolations, dispatch, invoked, nextFrame, setReply } from './harness.mjs';
import { NO_DIST, pageSession } from './session.mjs';

describe('the chat', { skip: NO_DIST }, () => {
  const session = pageSession();

  async function withPage(options, body) {
    const opened = await session.open(options);
    try {
      await body(opened.page);
      assert.deepEqual(await opened.problems(), []);
    } finally {
      await opened.page.close();
    }
  }

  const composer = (page) => page.getByRole('textbox', { name: 'Ställ en fråga om dina dokument…' });
  const token = (page, text) => dispatch(page, 'tavro-event', { type: 'token', text });

  async function ask(page, question) {
    await composer(page).fill(question);
    await composer(page).press('Enter');
    await page.getByRole('button', { name: 'Stopp' }).waitFor();
  }

  for (const scheme of ['light', 'dark']) {
    test(`the empty chat in the ${scheme} theme`, async () => {
      await withPage({ scheme }, async (page) => {
        await page.getByRole('heading', { name: 'Vad vill du veta?' }).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Välj mapp…' }).count(), 0);
        assert.equal(await page.getByRole('button', { name: 'Fråga' }).isDisabled(), true);
        assert.equal(await page.locator('.foot-line').textContent(), 'Enter skickar · Shift+Enter ny rad');
        await session.shot(page, `chat-empty-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);
      });
    });
  }

  test('without a root the empty chat offers a folder and refuses to ask', async () => {
    await withPage({ replies: coreReplies({ root: null }) }, async (page) => {
      await page.getByRole('button', { name: 'Välj mapp…' }).waitFor();
      await composer(page).fill('Vad gäller?');
      await composer(page).press('Enter');
      assert.equal(await page.getByRole('alert').innerText(), 'Välj en rotmapp först.');
      assert.deepEqual(await invoked(page, 'ask'), []);
      await page.getByRole('button', { name: 'Stäng' }).click();
      assert.equal(await page.getByRole('alert').count(), 0);
    });
  });

  test('without the model paths the foot line points to the settings', async () => {
    const replies = coreReplies({ models_ready: false, settings: { llama_dir: null, models_dir: null, device: null } });
    await withPage({ replies }, async (page) => {
      await page.getByRole('button', { name: 'Inställningar' }).waitFor();
      assert.match(await page.locator('.foot-line').innerText(), /^Ange var llama-server/);
    });
  });

  test('Enter sends, Shift+Enter and a composing Enter do not', async () => {
    await withPage({}, async (page) => {
      await composer(page).fill('Första raden');
      await composer(page).press('Shift+Enter');
      await composer(page).pressSequentially('andra');
      assert.equal(await composer(page).inputValue(), 'Första raden\nandra');
      const heightOf = () => composer(page).evaluate((e) => e.offsetHeight);
      assert.ok((await heightOf()) > 32);
      // An input method confirming its text sends an Enter of its own.
      await composer(page).evaluate((e) =>
        e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true })),
      );
      assert.deepEqual(await invoked(page, 'ask'), []);
      await composer(page).press('Enter');
      await page.getByRole('button', { name: 'Stopp' }).waitFor();
      assert.deepEqual(await invoked(page, 'ask'), [{ question: 'Första raden\nandra', history: [] }]);
      assert.equal(await composer(page).inputValue(), '');
      assert.equal(await heightOf(), 32);
      assert.equal(await page.locator('.msg-user .bubble').innerText(), 'Första raden\nandra');
      await page.getByRole('button', { name: 'Stopp' }).click();
      assert.equal((await invoked(page, 'cancel_answer')).length, 1);
    });
  });

  for (const scheme of ['light', 'dark']) {
    test(`an answer streams in and finishes with notes and sources (${scheme})`, async () => {
      await withPage({ scheme }, async (page) => {
        await ask(page, 'Hur lång är uppsägningstiden?');
        await dispatch(page, 'tavro-event', { type: 'engine', message: 'Söker i dokumenten…' });
        assert.equal(await page.locator('.engine-line').innerText(), 'Söker i dokumenten…');
        for (const t of ['Uppsägningstiden ', 'är **tre ', 'månader** [S1', ', S2].']) await token(page, t);
        await nextFrame(page);
        const answerText = page.locator('.msg-assistant .answer').last();
        assert.equal(await answerText.locator('p > .caret').count(), 1);
        assert.equal(await answerText.getByRole('button', { name: 'S2' }).count(), 1);
        assert.equal(await page.locator('.sources').count(), 0);
        await session.shot(page, `chat-streaming-${scheme}`);

        await dispatch(page, 'tavro-answer', {
          Ok: answer({ invalid_labels: ['S7'], unsupported_quotes: ['”fyra månader”'], text: answer().text + ' [S7]' }),
        });
        await page.locator('.sources').waitFor();
        assert.equal(await answerText.locator('.caret').count(), 0);
        assert.deepEqual(await page.locator('.msg-assistant .note').allInnerTexts(), [
          'Hänvisar till en källa som inte fanns: S7',
          'Citat utan stöd i källorna',
        ]);
        assert.equal(await answerText.locator('.cite.bad').innerText(), 'S7');
        const cards = page.locator('.source-card');
        assert.equal(await cards.count(), 2);
        assert.equal(await cards.first().getAttribute('title'), 'avtal/hyresavtal-1.pdf');
        assert.equal(await cards.first().textContent(), 'S1Hyresavtal 1Uppsägning · sida 3');
        await page.getByRole('button', { name: 'Visa alla 4 hämtade avsnitt' }).click();
        assert.equal(await cards.count(), 4);
        await page.getByRole('button', { name: 'Visa bara citerade källor' }).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Fråga' }).count(), 1);
        const scroll = await page.locator('.chat-scroll').evaluate((e) => e.scrollHeight - e.clientHeight - e.scrollTop);
        assert.ok(scroll <= 1, `the chat is ${scroll}px above its bottom`);
        await session.shot(page, `chat-finished-${scheme}`);
        assert.deepEqual(await accessibilityViolations(page), []);
      });
    });
  }

  test('a second question carries the history; an abstained answer shows no sources', async () => {
    await withPage({}, async (page) => {
      await ask(page, 'Första?');
      await dispatch(page, 'tavro-answer', { Ok: answer({ abstained: true, text: 'Det vet jag inte.' }) });
      await page.getByRole('button', { name: 'Fråga' }).waitFor();
      assert.equal(await page.locator('.sources').count(), 0);
      await ask(page, 'Andra?');
      assert.deepEqual((await invoked(page, 'ask'))[1].history, [{ role: 'user', content: 'Första?' }]);
    });
  });

  test('an error after some tokens keeps the text and shows the alert; a failed ask drops the answer', async () => {
    await withPage({}, async (page) => {
      await ask(page, 'Första?');
      await token(page, 'Halvt svar');
      await dispatch(page, 'tavro-answer', { Err: 'modellmotorn svarar inte' });
      assert.equal(await page.getByRole('alert').innerText(), 'modellmotorn svarar inte');
      assert.equal(await page.locator('.msg-assistant').count(), 1);
      await setReply(page, 'ask', { err: 'en likadan operation pågår redan' });
      await composer(page).fill('Andra?');
      await composer(page).press('Enter');
      await page.getByRole('alert').getByText('en likadan operation pågår redan').waitFor();
      assert.equal(await page.locator('.msg-user').count(), 2);
      assert.equal(await page.locator('.msg-assistant').count(), 1);
    });
  });

  test('a hostile answer runs nothing and loads nothing', async () => {
    const hostile = [
      '<script>window.__pwned = "script"</script>',
      '<img src="x" onerror="window.__pwned = \'img\'">',
      '<iframe src="https://example.invalid/"></iframe>',
      '[klicka här](javascript:window.__pwned="link") och ![bild](https://example.invalid/x.png)',
      '<a href="javascript:window.__pwned=1">a</a> https://example.invalid/avtal[S1]',
    ].join('\n\n');
    await withPage({}, async (page) => {
      await ask(page, 'Visa något farligt');
      await token(page, hostile);
      await dispatch(page, 'tavro-answer', { Ok: answer({ text: hostile }) });
      await page.locator('.sources').waitFor();
      const answerText = page.locator('.msg-assistant .answer');
      assert.equal(await answerText.locator('script, img, iframe, a, [onerror], [href], [src]').count(), 0);
      await answerText.locator('.mdlink').first().click();
      await nextFrame(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.match(await answerText.innerText(), /<script>window.__pwned = "script"<\/script>/);
      assert.equal(
        await answerText.locator('.mdlink').last().getAttribute('title'),
        'https://example.invalid/avtal[S1]',
      );
      assert.equal(page.url().startsWith('http://127.0.0.1:'), true);
    });
  });

  test('Ctrl+N starts a new conversation and closes the panel', async () => {
    await withPage({}, async (page) => {
      await ask(page, 'Fråga?');
      await page.keyboard.press('Control+n');
      assert.deepEqual(await invoked(page, 'new_conversation'), []);
      await dispatch(page, 'tavro-answer', { Ok: answer() });
      await page.locator('.msg-assistant .cite').first().click();
      await page.getByRole('dialog', { name: 'Källa' }).waitFor();
      await page.keyboard.press('Control+n');
      await page.getByRole('heading', { name: 'Vad vill du veta?' }).waitFor();
      assert.equal(await page.getByRole('dialog').count(), 0);
      assert.equal((await invoked(page, 'new_conversation')).length, 1);
    });
  });

  test('tokens and keystrokes redraw neither finished answers nor the finished blocks of the streaming one', async () => {
    await withPage({}, async (page) => {
      await ask(page, 'Första?');
      await dispatch(page, 'tavro-answer', { Ok: answer() });
      await ask(page, 'Andra?');
      await token(page, 'Första stycket [S1].\n\nAndra');
      const mark = () =>
        page.evaluate(() => {
          const answers = document.querySelectorAll('.msg-assistant .answer');
          answers[0].firstElementChild.__kept = true;
          answers[1].firstElementChild.__kept = true;
        });
      const kept = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('.msg-assistant .answer')].map((a) => a.firstElementChild.__kept === true),
        );
      await mark();
      for (const t of [' stycket', ' växer', '.']) await token(page, t);
      await composer(page).pressSequentially('hej');
      await nextFrame(page);
      assert.deepEqual(await kept(), [true, true]);
      assert.equal(await page.locator('.msg-assistant .answer').last().locator('p').last().innerText(), 'Andra stycket växer.▍');
    });
  });

  test('tabbing shows a focus ring', async () => {
    await withPage({}, async (page) => {
      await ask(page, 'Fråga?');
      await dispatch(page, 'tavro-answer', { Ok: answer() });
      await page.locator('.source-card').first().waitFor();
      await page.locator('.source-card').first().focus();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const s = getComputedStyle(document.activeElement);
        return [document.activeElement.className, s.outlineStyle, s.outlineWidth];
      });
      assert.match(ring[0], /source-card/);
      assert.deepEqual(ring.slice(1), ['solid', '2px']);
    });
  });
});
