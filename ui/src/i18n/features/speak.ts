// Texts of the speak pane, the reply composer and the microphone meter that
// the main dictionary does not hold.
import type { FeatureTexts } from "../featureDictionary";

export interface SpeakTexts {
  type: string;
  voice: string;
  segmented: string;
  review: string;
  direct: string;
  preview: string;
  confirm: string;
  original: string;
  usePhrase: string;
  clear: string;
  recordHint: string;
  startRecording: string;
  finishRecording: string;
  inputUpdating: string;
  inputSwitchFailed: string;
  contextSwitchFailed: string;
  liveStopFailed: string;
}

export const SPEAK_TEXTS: FeatureTexts<SpeakTexts> = {
  en: {
    type: "Type a reply",
    voice: "Voice input",
    segmented: "Record then review",
    review: "Review translation before sending",
    direct: "Translate and send voice",
    preview: "Translate, view translation",
    confirm: "Confirm and send voice",
    original: "Original text, editable",
    usePhrase: "Fill draft",
    clear: "Clear draft",
    recordHint: "Finish recording to fill the original text, then use the buttons below.",
    startRecording: "Start recording",
    finishRecording: "Finish recording",
    inputUpdating: "Applying input and context pack settings…",
    inputSwitchFailed: "The input settings could not be applied. The previous settings were kept.",
    contextSwitchFailed: "The new context pack has not been applied. Stop and restart live sending to try again.",
    liveStopFailed: "Live sending could not be confirmed stopped. Try stopping again.",
  },
  "zh-Hans": {
    type: "打字回复",
    voice: "语音输入",
    segmented: "录完再确认",
    review: "发送前确认译文",
    direct: "翻译并发送语音",
    preview: "翻译，查看译文",
    confirm: "确认并发送语音",
    original: "原文（可编辑）",
    usePhrase: "填入草稿",
    clear: "清空草稿",
    recordHint: "结束录音后会填入原文，然后使用下方按钮。",
    startRecording: "开始录音",
    finishRecording: "结束录音",
    inputUpdating: "正在应用输入和语境包设置…",
    inputSwitchFailed: "无法应用输入设置，已保留之前的设置。",
    contextSwitchFailed: "新的语境包尚未生效。请停止并重新开始实时发送后重试。",
    liveStopFailed: "无法确认实时发送已停止，请再次尝试停止。",
  },
  ja: {
    type: "テキストで返信",
    voice: "音声入力",
    segmented: "録音して確認",
    review: "送信前に翻訳を確認",
    direct: "翻訳して音声を送信",
    preview: "翻訳して訳文を表示",
    confirm: "確定して音声を送信",
    original: "原文（編集可）",
    usePhrase: "下書きに入れる",
    clear: "下書きを消去",
    recordHint: "録音を終えると原文が入ります。その後、下のボタンを使ってください。",
    startRecording: "録音を開始",
    finishRecording: "録音を終了",
    inputUpdating: "入力とコンテキストパックの設定を適用しています…",
    inputSwitchFailed: "入力設定を適用できませんでした。以前の設定のままです。",
    contextSwitchFailed: "新しいコンテキストパックは適用されていません。ライブ送信を停止して再開してください。",
    liveStopFailed: "ライブ送信の停止を確認できませんでした。もう一度停止してください。",
  },
  ko: {
    type: "텍스트로 답장",
    voice: "음성 입력",
    segmented: "녹음 후 확인",
    review: "보내기 전에 번역 확인",
    direct: "번역하고 음성 보내기",
    preview: "번역하고 번역문 보기",
    confirm: "확인하고 음성 보내기",
    original: "원문(편집 가능)",
    usePhrase: "초안에 넣기",
    clear: "초안 지우기",
    recordHint: "녹음을 마치면 원문이 채워집니다. 그다음 아래 버튼을 사용하세요.",
    startRecording: "녹음 시작",
    finishRecording: "녹음 종료",
    inputUpdating: "입력 및 컨텍스트 팩 설정을 적용하는 중…",
    inputSwitchFailed: "입력 설정을 적용할 수 없습니다. 이전 설정을 유지했습니다.",
    contextSwitchFailed: "새 컨텍스트 팩이 적용되지 않았습니다. 실시간 전송을 중지한 뒤 다시 시작하세요.",
    liveStopFailed: "실시간 전송이 중지되었는지 확인할 수 없습니다. 다시 중지해 보세요.",
  },
  es: {
    type: "Escribir una respuesta",
    voice: "Entrada de voz",
    segmented: "Grabar y revisar",
    review: "Revisar la traducción antes de enviar",
    direct: "Traducir y enviar voz",
    preview: "Traducir y ver la traducción",
    confirm: "Confirmar y enviar voz",
    original: "Texto original, editable",
    usePhrase: "Rellenar borrador",
    clear: "Borrar borrador",
    recordHint: "Termina la grabación para rellenar el texto original y luego usa los botones de abajo.",
    startRecording: "Empezar a grabar",
    finishRecording: "Terminar grabación",
    inputUpdating: "Aplicando la configuración de entrada y del paquete de contexto…",
    inputSwitchFailed: "No se pudo aplicar la configuración de entrada. Se mantuvo la anterior.",
    contextSwitchFailed:
      "El nuevo paquete de contexto no se ha aplicado. Detén y vuelve a iniciar el envío en directo para intentarlo de nuevo.",
    liveStopFailed: "No se pudo confirmar que el envío en directo se detuviera. Intenta detenerlo de nuevo.",
  },
  de: {
    type: "Antwort tippen",
    voice: "Spracheingabe",
    segmented: "Aufnehmen, dann prüfen",
    review: "Übersetzung vor dem Senden prüfen",
    direct: "Übersetzen und Sprache senden",
    preview: "Übersetzen, Übersetzung ansehen",
    confirm: "Bestätigen und Sprache senden",
    original: "Originaltext, bearbeitbar",
    usePhrase: "In Entwurf übernehmen",
    clear: "Entwurf leeren",
    recordHint: "Beenden Sie die Aufnahme, um den Originaltext zu füllen, und nutzen Sie dann die Schaltflächen unten.",
    startRecording: "Aufnahme starten",
    finishRecording: "Aufnahme beenden",
    inputUpdating: "Eingabe- und Kontextpaket-Einstellungen werden angewendet…",
    inputSwitchFailed:
      "Die Eingabeeinstellungen konnten nicht angewendet werden. Die vorherigen Einstellungen bleiben.",
    contextSwitchFailed:
      "Das neue Kontextpaket wurde nicht angewendet. Beenden Sie das Live-Senden und starten Sie es neu, um es erneut zu versuchen.",
    liveStopFailed: "Das Beenden des Live-Sendens konnte nicht bestätigt werden. Versuchen Sie es erneut.",
  },
  fr: {
    type: "Écrire une réponse",
    voice: "Saisie vocale",
    segmented: "Enregistrer puis vérifier",
    review: "Vérifier la traduction avant l’envoi",
    direct: "Traduire et envoyer la voix",
    preview: "Traduire, voir la traduction",
    confirm: "Confirmer et envoyer la voix",
    original: "Texte original, modifiable",
    usePhrase: "Remplir le brouillon",
    clear: "Effacer le brouillon",
    recordHint: "Terminez l’enregistrement pour remplir le texte original, puis utilisez les boutons ci-dessous.",
    startRecording: "Commencer l’enregistrement",
    finishRecording: "Terminer l’enregistrement",
    inputUpdating: "Application des réglages d’entrée et du pack de contexte…",
    inputSwitchFailed: "Les réglages d’entrée n’ont pas pu être appliqués. Les réglages précédents sont conservés.",
    contextSwitchFailed:
      "Le nouveau pack de contexte n’est pas appliqué. Arrêtez puis relancez l’envoi en direct pour réessayer.",
    liveStopFailed: "L’arrêt de l’envoi en direct n’a pas pu être confirmé. Réessayez de l’arrêter.",
  },
  pt: {
    type: "Digitar uma resposta",
    voice: "Entrada de voz",
    segmented: "Gravar e revisar",
    review: "Revisar a tradução antes de enviar",
    direct: "Traduzir e enviar voz",
    preview: "Traduzir e ver a tradução",
    confirm: "Confirmar e enviar voz",
    original: "Texto original, editável",
    usePhrase: "Preencher rascunho",
    clear: "Limpar rascunho",
    recordHint: "Termine a gravação para preencher o texto original e depois use os botões abaixo.",
    startRecording: "Começar a gravar",
    finishRecording: "Terminar gravação",
    inputUpdating: "Aplicando as configurações de entrada e do pacote de contexto…",
    inputSwitchFailed: "Não foi possível aplicar as configurações de entrada. As anteriores foram mantidas.",
    contextSwitchFailed:
      "O novo pacote de contexto não foi aplicado. Pare e reinicie o envio ao vivo para tentar de novo.",
    liveStopFailed: "Não foi possível confirmar que o envio ao vivo parou. Tente parar novamente.",
  },
};

export interface MeterTexts {
  idle: string;
  recording: string;
  preparing: string;
  processing: string;
  idleHint: string;
  recordingHint: string;
  noInput: string;
}

export const METER_TEXTS: FeatureTexts<MeterTexts> = {
  en: {
    idle: "Idle",
    recording: "Recording",
    preparing: "Preparing…",
    processing: "Processing…",
    idleHint: "Start recording to see the input level. Both recording methods use this meter.",
    recordingHint: "The level follows your microphone input. Check the recognized text after recording.",
    noInput: "No input detected recently. Check the selected microphone and speak closer to it.",
  },
  "zh-Hans": {
    idle: "空闲",
    recording: "录音中",
    preparing: "准备中…",
    processing: "处理中…",
    idleHint: "开始录音后可查看输入音量。两种录音方式都使用此音量表。",
    recordingHint: "音量随麦克风输入变化。录音后请检查识别出的文字。",
    noInput: "最近未检测到输入。请检查所选麦克风，并靠近麦克风说话。",
  },
  ja: {
    idle: "待機中",
    recording: "録音中",
    preparing: "準備中…",
    processing: "処理中…",
    idleHint: "録音を開始すると入力レベルが表示されます。どちらの録音方法もこのメーターを使います。",
    recordingHint: "レベルはマイク入力に追従します。録音後に認識されたテキストを確認してください。",
    noInput: "最近入力が検出されていません。選択したマイクを確認し、マイクに近づいて話してください。",
  },
  ko: {
    idle: "대기",
    recording: "녹음 중",
    preparing: "준비 중…",
    processing: "처리 중…",
    idleHint: "녹음을 시작하면 입력 레벨이 표시됩니다. 두 녹음 방식 모두 이 미터를 사용합니다.",
    recordingHint: "레벨은 마이크 입력을 따라갑니다. 녹음 후 인식된 텍스트를 확인하세요.",
    noInput: "최근 입력이 감지되지 않았습니다. 선택한 마이크를 확인하고 더 가까이에서 말하세요.",
  },
  es: {
    idle: "Inactivo",
    recording: "Grabando",
    preparing: "Preparando…",
    processing: "Procesando…",
    idleHint: "Empieza a grabar para ver el nivel de entrada. Ambos métodos de grabación usan este medidor.",
    recordingHint: "El nivel sigue la entrada de tu micrófono. Revisa el texto reconocido después de grabar.",
    noInput: "No se detecta entrada últimamente. Revisa el micrófono seleccionado y habla más cerca.",
  },
  de: {
    idle: "Bereit",
    recording: "Aufnahme",
    preparing: "Wird vorbereitet…",
    processing: "Wird verarbeitet…",
    idleHint: "Starten Sie eine Aufnahme, um den Eingangspegel zu sehen. Beide Aufnahmearten nutzen diese Anzeige.",
    recordingHint: "Der Pegel folgt Ihrem Mikrofon. Prüfen Sie den erkannten Text nach der Aufnahme.",
    noInput: "In letzter Zeit keine Eingabe erkannt. Prüfen Sie das gewählte Mikrofon und sprechen Sie näher daran.",
  },
  fr: {
    idle: "Inactif",
    recording: "Enregistrement",
    preparing: "Préparation…",
    processing: "Traitement…",
    idleHint:
      "Commencez l’enregistrement pour voir le niveau d’entrée. Les deux méthodes d’enregistrement utilisent cet indicateur.",
    recordingHint: "Le niveau suit l’entrée de votre micro. Vérifiez le texte reconnu après l’enregistrement.",
    noInput: "Aucune entrée détectée récemment. Vérifiez le micro choisi et parlez plus près.",
  },
  pt: {
    idle: "Inativo",
    recording: "Gravando",
    preparing: "Preparando…",
    processing: "Processando…",
    idleHint: "Comece a gravar para ver o nível de entrada. Os dois métodos de gravação usam este medidor.",
    recordingHint: "O nível acompanha a entrada do microfone. Confira o texto reconhecido após gravar.",
    noInput: "Nenhuma entrada detectada recentemente. Verifique o microfone selecionado e fale mais perto dele.",
  },
};

export interface PackSafetyLabels {
  specified_writing: string;
  forbidden_translation: string;
}

export const PACK_SAFETY_LABELS: FeatureTexts<PackSafetyLabels> = {
  en: {
    specified_writing: "Context pack specified wording not used",
    forbidden_translation: "Context pack forbidden translation",
  },
  "zh-Hans": { specified_writing: "未使用语境包指定的译法", forbidden_translation: "使用了语境包禁止的译法" },
  ja: {
    specified_writing: "コンテキストパック指定の表現が使われていません",
    forbidden_translation: "コンテキストパックで禁止された訳語",
  },
  ko: {
    specified_writing: "컨텍스트 팩 지정 표현이 사용되지 않음",
    forbidden_translation: "컨텍스트 팩에서 금지한 번역",
  },
  es: {
    specified_writing: "No se usó la expresión indicada por el paquete de contexto",
    forbidden_translation: "Traducción prohibida por el paquete de contexto",
  },
  de: {
    specified_writing: "Vom Kontextpaket vorgegebene Formulierung nicht verwendet",
    forbidden_translation: "Vom Kontextpaket verbotene Übersetzung",
  },
  fr: {
    specified_writing: "Formulation imposée par le pack de contexte non utilisée",
    forbidden_translation: "Traduction interdite par le pack de contexte",
  },
  pt: {
    specified_writing: "Expressão definida pelo pacote de contexto não usada",
    forbidden_translation: "Tradução proibida pelo pacote de contexto",
  },
};
