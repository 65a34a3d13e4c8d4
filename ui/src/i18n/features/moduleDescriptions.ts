// Descriptions of the built-in catalog's industry modules in every UI
// language, for the modules whose catalog entry carries none. Simplified
// Chinese shows these where the catalog's own description is empty; the other
// languages show them where the translated catalog table has no description.
import type { FeatureTexts } from "../featureDictionary";

export const MODULE_DESCRIPTIONS: FeatureTexts<Record<string, string>> = {
  en: {
    "general/business-meeting": "Agendas, positions, follow-ups and decisions in business talks.",
    "general/sales-negotiation": "Pricing, discounts, terms, objections and closing.",
    "general/customer-meeting": "Needs, feedback, expectations and next steps with customers.",
    "general/partner-channel": "Partner programmes, resellers, channel margins, joint selling and deal registration.",
    "general/commercial-contract": "Contract terms, pricing clauses, liability, payment, renewal and termination.",
    "general/qbr-renewal": "Quarterly business reviews, usage and value, renewals, upselling and churn risk.",
    "general/self-introduction": "Background, experience, strengths, current role and career goals.",
    "general/behavioral-interview": "Past situations, tasks, actions, results, teamwork and conflicts.",
    "general/technical-interview": "Coding questions, system design, algorithms, trade-offs and technical depth.",
    "general/case-interview": "Business cases, structuring, market sizing, hypotheses and recommendations.",
    "general/compensation-offer": "Salary, bonus, equity, benefits, start date and offer negotiation.",
    "general/onboarding": "First days, accounts and access, team introductions, policies and training.",
    "general/project-kickoff": "Goals, scope, roles, schedule and working agreements.",
    "general/weekly-sync": "Progress, blockers, priorities and action items.",
    "general/milestone-risk": "Milestones, dependencies, delays, risks, mitigations and escalations.",
    "general/retrospective": "What went well, what to improve, root causes and follow-up actions.",
    "general/cross-functional-sync": "Shared goals, handoffs, dependencies, ownership and alignment across teams.",
    "general/product-demo": "Features, workflows, use cases, benefits and questions during a demo.",
    "general/solution-presentation": "Customer challenges, proposed solution, architecture, value and next steps.",
    "general/training-workshop": "Learning goals, exercises, group work, examples and takeaways.",
    "general/customer-support": "Tickets, troubleshooting, workarounds, service levels and resolution.",
    "general/incident-communication": "Outages, impact, status updates, root cause and recovery.",
    "general/escalation": "Escalation paths, priority, urgency, ownership and resolution commitments.",
    "general/performance-feedback": "Goals, achievements, strengths, areas to improve and ratings.",
    "general/okr-planning": "Objectives, key results, targets, alignment and progress tracking.",
    "general/one-on-one": "Check-ins, workload, career growth, feedback and support.",
    "it-cloud/devops-sre": "Pipelines, monitoring, alerts, incidents, on-call, SLOs and capacity.",
    "it-cloud/data-ai-platform": "Data pipelines, warehouses, model training, inference and evaluation.",
    "it-cloud/database": "Schemas, indexes, transactions, replication, backups and migrations.",
    "it-cloud/cybersecurity": "Threats, vulnerabilities, access control, encryption and incident response.",
    "it-cloud/privacy-compliance": "Personal data, consent, retention, audits and regulatory requirements.",
    "it-cloud/solution-architecture": "Requirements, architecture options, integrations, sizing and trade-offs.",
    "it-cloud/implementation-support": "Rollout plans, configuration, acceptance, training and handover.",
    "it-cloud/java-development": "JVM, classes, interfaces, generics, exceptions, Spring, Maven and concurrency.",
    "it-cloud/python-development":
      "Packages, virtual environments, type hints, decorators, async code, testing and data libraries.",
    "it-cloud/javascript-typescript-development":
      "Types, modules, promises, async/await, npm packages, bundling and Node.js.",
    "it-cloud/cpp-development":
      "Pointers, memory management, templates, the standard library, compilers and undefined behaviour.",
    "it-cloud/frontend-web-development":
      "Components, state, routing, CSS layout, accessibility, browser compatibility and performance.",
    "it-cloud/mobile-development":
      "iOS and Android apps, store releases, push notifications, offline use and crash reports.",
    "retail-ecommerce/inventory": "Stock levels, SKUs, replenishment, stocktakes, shrinkage and out-of-stock items.",
    "retail-ecommerce/store-operations":
      "Store staffing, displays, point of sale, footfall, sales targets and opening hours.",
    "retail-ecommerce/fulfillment": "Picking, packing, shipping, last-mile delivery, returns and tracking.",
    "retail-ecommerce/marketing-campaign":
      "Promotions, coupons, flash sales, traffic, conversion and campaign results.",
    "retail-ecommerce/customer-service":
      "Order enquiries, refunds, exchanges, complaints, reviews and after-sales care.",
    "retail-ecommerce/category-management":
      "Assortment, pricing, margins, suppliers, shelf space and category performance.",
    "energy-power/new-energy": "Solar, wind, installed capacity, output, curtailment and grid connection.",
    "energy-power/storage": "Batteries, capacity, charging and discharging, state of charge, cycles and safety.",
    "energy-power/trading": "Spot and contract markets, bids, clearing prices, settlement and deviations.",
    "energy-power/grid-dispatch": "Load, frequency, dispatch instructions, reserves, outages and grid stability.",
    "energy-power/maintenance": "Inspections, faults, maintenance plans, spare parts, downtime and work orders.",
    "energy-power/project-delivery":
      "Site works, equipment installation, commissioning, grid connection and acceptance.",
    "energy-power/carbon-management": "Emissions, carbon accounting, carbon credits, reduction targets and reporting.",
    "manufacturing-supply-chain/procurement-logistics":
      "Purchase orders, quotes, lead times, inbound shipments, customs and delivery terms.",
    "manufacturing-supply-chain/supplier-management":
      "Supplier selection, audits, performance, contracts and alternative sources.",
    "manufacturing-supply-chain/production-planning":
      "Demand forecasts, production schedules, capacity, materials and changeovers.",
    "manufacturing-supply-chain/quality":
      "Inspections, defects, nonconformities, root causes, corrective actions and certifications.",
    "manufacturing-supply-chain/equipment-maintenance":
      "Preventive maintenance, breakdowns, spare parts, uptime and OEE.",
    "finance-insurance/retail-banking": "Accounts, deposits, loans, cards, mortgages and customer verification.",
    "finance-insurance/corporate-banking":
      "Credit lines, trade finance, cash management, syndicated loans and covenants.",
    "finance-insurance/investment-management": "Portfolios, asset allocation, returns, risk, funds and due diligence.",
    "finance-insurance/fintech-payments": "Payment methods, acquiring, settlement, wallets, fraud checks and APIs.",
    "finance-insurance/claims-underwriting":
      "Risk assessment, premiums, policy terms, claims, loss adjustment and payouts.",
    "finance-insurance/risk-compliance":
      "Credit and market risk, anti-money laundering, KYC, internal controls and regulators.",
    "education-training/classroom-teaching": "Lessons, assignments, classroom questions, assessment and feedback.",
    "education-training/online-learning":
      "Online courses, live classes, learning platforms, progress and certificates.",
    "education-training/admissions":
      "Programmes, entry requirements, applications, tuition, scholarships and deadlines.",
    "education-training/corporate-training": "Training needs, courses, trainers, learning paths and evaluation.",
    "professional-services/legal-contract":
      "Clauses, obligations, warranties, indemnities, disputes and governing law.",
    "professional-services/compliance-review": "Regulations, policies, review findings, remediation and approvals.",
    "professional-services/management-consulting":
      "Diagnosis, strategy, operating models, recommendations and implementation roadmaps.",
    "professional-services/audit-tax":
      "Financial statements, audit procedures, tax filings, deductions and transfer pricing.",
    "construction-realestate/project-management":
      "Schedules, budgets, contractors, site safety, change orders and handover.",
    "construction-realestate/design-engineering":
      "Drawings, structures, building services, specifications, BIM and design reviews.",
    "construction-realestate/property-sales":
      "Listings, viewings, floor plans, prices, deposits and purchase contracts.",
    "construction-realestate/facility-management":
      "Building maintenance, energy use, security, cleaning, tenants and repair requests.",
    "logistics-mobility/freight-forwarding":
      "Bookings, ocean and air freight, bills of lading, customs clearance and Incoterms.",
    "logistics-mobility/warehouse-transport": "Receiving, storage, picking, dispatch, routes and carriers.",
    "logistics-mobility/fleet-operations": "Vehicles, drivers, routes, fuel, maintenance and telematics.",
    "logistics-mobility/aviation-rail": "Flights, trains, timetables, ground handling, safety and passenger service.",
    "media-advertising/performance-marketing":
      "Ad campaigns, targeting, bids, click-through rates, conversion and ROI.",
    "media-advertising/brand-campaign":
      "Brand positioning, creative concepts, media plans, launches and brand awareness.",
    "media-advertising/content-production": "Scripts, shooting, editing, post-production, schedules and approvals.",
    "media-advertising/social-community":
      "Social posts, followers, engagement, influencers, moderation and community events.",
    "travel-hospitality/hotel-operations": "Reservations, check-in, rooms, housekeeping, occupancy and guest service.",
    "travel-hospitality/travel-planning": "Itineraries, tour packages, flights, accommodation, visas and bookings.",
    "travel-hospitality/event-management":
      "Venues, exhibitions, registration, schedules, suppliers and on-site coordination.",
    "public-sector/government-service": "Public services, applications, permits, eligibility and service channels.",
    "public-sector/public-policy": "Policy goals, consultations, regulations, implementation and evaluation.",
    "public-sector/nonprofit-program":
      "Charitable projects, donors, grants, volunteers, beneficiaries and impact reports.",
    "public-sector/emergency-management": "Preparedness, warnings, response, evacuation, coordination and recovery.",
    "automotive-mobility/vehicle-engineering":
      "Vehicle platforms, powertrains, chassis, testing, validation and type approval.",
    "automotive-mobility/smart-cockpit": "Infotainment, displays, voice assistants, connectivity and in-car apps.",
    "automotive-mobility/autonomous-driving":
      "Driver assistance, sensors, perception, planning, simulation and safety.",
    "automotive-mobility/after-sales-service": "Servicing, repairs, warranty, spare parts, recalls and dealer service.",
  },
  "zh-Hans": {
    "general/business-meeting": "会谈议程、双方立场、跟进事项和商务决策。",
    "general/sales-negotiation": "报价、折扣、合同条件、异议处理和成交。",
    "general/customer-meeting": "客户需求、反馈、期望和后续步骤。",
    "general/partner-channel": "伙伴计划、经销商、渠道利润、联合销售和商机报备。",
    "general/commercial-contract": "合同条款、价格条款、责任、付款、续约和终止。",
    "general/qbr-renewal": "季度业务回顾、使用情况与价值、续约、增购和流失风险。",
    "general/self-introduction": "教育背景、工作经历、个人优势、当前职位和职业目标。",
    "general/behavioral-interview": "过往情境、任务、行动、结果、团队合作和冲突处理。",
    "general/technical-interview": "编程题、系统设计、算法、方案取舍和技术深度。",
    "general/case-interview": "商业案例、问题拆解、市场规模估算、假设和建议。",
    "general/compensation-offer": "薪资、奖金、股权、福利、入职日期和 offer 谈判。",
    "general/onboarding": "入职首日安排、账号与权限、团队介绍、规章制度和培训。",
    "general/project-kickoff": "项目目标、范围、角色分工、进度计划和协作约定。",
    "general/weekly-sync": "进展、阻碍、优先级和待办事项。",
    "general/milestone-risk": "里程碑、依赖、延期、风险、应对措施和升级。",
    "general/retrospective": "做得好的地方、待改进之处、根本原因和后续行动。",
    "general/cross-functional-sync": "共同目标、工作交接、依赖关系、责任归属和跨团队对齐。",
    "general/product-demo": "功能、操作流程、使用场景、产品价值和演示中的问答。",
    "general/solution-presentation": "客户挑战、解决方案、架构、价值和后续步骤。",
    "general/training-workshop": "学习目标、练习、小组活动、案例和要点总结。",
    "general/customer-support": "工单、故障排查、临时方案、服务等级和问题解决。",
    "general/incident-communication": "服务中断、影响范围、状态通报、根本原因和恢复。",
    "general/escalation": "升级路径、优先级、紧急程度、责任人和解决承诺。",
    "general/performance-feedback": "目标、成果、优势、待提升方面和绩效评级。",
    "general/okr-planning": "目标、关键结果、指标、对齐和进度跟踪。",
    "general/one-on-one": "近况沟通、工作负荷、职业发展、反馈和支持。",
    "it-cloud/devops-sre": "流水线、监控、告警、故障处理、值班、SLO 和容量。",
    "it-cloud/data-ai-platform": "数据管道、数据仓库、模型训练、推理和评估。",
    "it-cloud/database": "表结构、索引、事务、复制、备份和迁移。",
    "it-cloud/cybersecurity": "威胁、漏洞、访问控制、加密和安全事件响应。",
    "it-cloud/privacy-compliance": "个人数据、用户同意、数据保留、审计和监管要求。",
    "it-cloud/solution-architecture": "需求、架构方案、系统集成、容量评估和方案权衡。",
    "it-cloud/implementation-support": "上线计划、配置、验收、培训和交接。",
    "it-cloud/java-development": "JVM、类、接口、泛型、异常、Spring、Maven 和并发。",
    "it-cloud/python-development": "包、虚拟环境、类型注解、装饰器、异步代码、测试和数据处理库。",
    "it-cloud/javascript-typescript-development": "类型、模块、Promise、async/await、npm 包、打包和 Node.js。",
    "it-cloud/cpp-development": "指针、内存管理、模板、标准库、编译器和未定义行为。",
    "it-cloud/frontend-web-development": "组件、状态、路由、CSS 布局、无障碍、浏览器兼容性和性能。",
    "it-cloud/mobile-development": "iOS 与 Android 应用、应用商店发布、推送通知、离线使用和崩溃报告。",
    "retail-ecommerce/inventory": "库存水平、SKU、补货、盘点、损耗和缺货商品。",
    "retail-ecommerce/store-operations": "门店排班、陈列、收银、客流、销售目标和营业时间。",
    "retail-ecommerce/fulfillment": "拣货、包装、发货、末端配送、退货和物流跟踪。",
    "retail-ecommerce/marketing-campaign": "促销、优惠券、限时抢购、流量、转化和活动效果。",
    "retail-ecommerce/customer-service": "订单咨询、退款、换货、投诉、评价和售后。",
    "retail-ecommerce/category-management": "商品组合、定价、毛利、供应商、货架空间和品类表现。",
    "energy-power/new-energy": "光伏、风电、装机容量、发电量、弃风弃光和并网。",
    "energy-power/storage": "电池、容量、充放电、荷电状态、循环次数和安全。",
    "energy-power/trading": "现货与中长期市场、报价、出清价格、结算和偏差考核。",
    "energy-power/grid-dispatch": "负荷、频率、调度指令、备用容量、停电和电网稳定。",
    "energy-power/maintenance": "巡检、故障、检修计划、备品备件、停机和工单。",
    "energy-power/project-delivery": "现场施工、设备安装、调试、并网和验收。",
    "energy-power/carbon-management": "排放、碳核算、碳信用、减排目标和披露报告。",
    "manufacturing-supply-chain/procurement-logistics": "采购订单、报价、交货周期、入厂运输、报关和交货条款。",
    "manufacturing-supply-chain/supplier-management": "供应商选择、审核、绩效、合同和备选货源。",
    "manufacturing-supply-chain/production-planning": "需求预测、生产排程、产能、物料和换线。",
    "manufacturing-supply-chain/quality": "检验、缺陷、不合格品、根本原因、纠正措施和认证。",
    "manufacturing-supply-chain/equipment-maintenance": "预防性维护、故障停机、备件、设备开动率和 OEE。",
    "finance-insurance/retail-banking": "账户、存款、贷款、银行卡、房贷和客户身份核验。",
    "finance-insurance/corporate-banking": "授信额度、贸易融资、现金管理、银团贷款和贷款约定条款。",
    "finance-insurance/investment-management": "投资组合、资产配置、收益、风险、基金和尽职调查。",
    "finance-insurance/fintech-payments": "支付方式、收单、清结算、电子钱包、反欺诈和接口。",
    "finance-insurance/claims-underwriting": "风险评估、保费、保单条款、理赔申请、定损和赔付。",
    "finance-insurance/risk-compliance": "信用与市场风险、反洗钱、KYC、内部控制和监管机构。",
    "education-training/classroom-teaching": "课程、作业、课堂提问、测评和反馈。",
    "education-training/online-learning": "在线课程、直播课、学习平台、学习进度和证书。",
    "education-training/admissions": "专业项目、入学要求、申请、学费、奖学金和截止日期。",
    "education-training/corporate-training": "培训需求、课程、讲师、学习路径和培训评估。",
    "professional-services/legal-contract": "条款、义务、保证、赔偿、争议和适用法律。",
    "professional-services/compliance-review": "法规、内部制度、审查发现、整改和审批。",
    "professional-services/management-consulting": "诊断、战略、运营模式、建议和落地路线图。",
    "professional-services/audit-tax": "财务报表、审计程序、纳税申报、税前扣除和转让定价。",
    "construction-realestate/project-management": "工期、预算、承包商、现场安全、变更单和移交。",
    "construction-realestate/design-engineering": "图纸、结构、机电设备、技术规格、BIM 和设计评审。",
    "construction-realestate/property-sales": "房源、看房、户型图、价格、定金和购房合同。",
    "construction-realestate/facility-management": "楼宇维护、能耗、安保、保洁、租户和报修。",
    "logistics-mobility/freight-forwarding": "订舱、海运与空运、提单、清关和贸易术语。",
    "logistics-mobility/warehouse-transport": "收货、存储、拣选、发运、线路和承运商。",
    "logistics-mobility/fleet-operations": "车辆、司机、路线、燃油、保养和车载信息系统。",
    "logistics-mobility/aviation-rail": "航班、列车、时刻表、地面服务、安全和旅客服务。",
    "media-advertising/performance-marketing": "广告投放、定向、出价、点击率、转化和投资回报。",
    "media-advertising/brand-campaign": "品牌定位、创意概念、媒介计划、发布活动和品牌认知度。",
    "media-advertising/content-production": "脚本、拍摄、剪辑、后期制作、排期和审核。",
    "media-advertising/social-community": "社媒帖子、粉丝、互动、达人合作、内容管理和社区活动。",
    "travel-hospitality/hotel-operations": "预订、入住登记、客房、客房清洁、入住率和宾客服务。",
    "travel-hospitality/travel-planning": "行程、旅游套餐、机票、住宿、签证和预订。",
    "travel-hospitality/event-management": "场地、展会、报名登记、日程、供应商和现场协调。",
    "public-sector/government-service": "公共服务、事项申请、许可证、资格条件和服务渠道。",
    "public-sector/public-policy": "政策目标、征求意见、法规、政策执行和评估。",
    "public-sector/nonprofit-program": "公益项目、捐赠人、资助、志愿者、受益人和影响力报告。",
    "public-sector/emergency-management": "应急准备、预警、响应、疏散、协调和恢复重建。",
    "automotive-mobility/vehicle-engineering": "整车平台、动力总成、底盘、测试、验证和准入认证。",
    "automotive-mobility/smart-cockpit": "信息娱乐系统、显示屏、语音助手、车联网和车载应用。",
    "automotive-mobility/autonomous-driving": "驾驶辅助、传感器、感知、规划、仿真和安全。",
    "automotive-mobility/after-sales-service": "保养、维修、质保、备件、召回和经销商服务。",
  },
  ja: {
    "general/business-meeting": "議題、立場、フォローアップ、商談での決定事項。",
    "general/sales-negotiation": "価格、割引、条件、反論への対応、成約。",
    "general/customer-meeting": "顧客のニーズ、フィードバック、期待値、次のステップ。",
    "general/partner-channel": "パートナープログラム、販売代理店、チャネルマージン、共同販売、案件登録。",
    "general/commercial-contract": "契約条件、価格条項、責任、支払い、更新、解約。",
    "general/qbr-renewal": "四半期ビジネスレビュー、利用状況と価値、契約更新、アップセル、解約リスク。",
    "general/self-introduction": "経歴、職務経験、強み、現在の役割、キャリア目標。",
    "general/behavioral-interview": "過去の状況、課題、行動、結果、チームワーク、対立への対応。",
    "general/technical-interview": "コーディング問題、システム設計、アルゴリズム、トレードオフ、技術的な深さ。",
    "general/case-interview": "ビジネスケース、問題の構造化、市場規模の推定、仮説、提言。",
    "general/compensation-offer": "給与、賞与、株式報酬、福利厚生、入社日、オファー交渉。",
    "general/onboarding": "入社初日、アカウントと権限、チーム紹介、社内規程、研修。",
    "general/project-kickoff": "目標、範囲、役割、スケジュール、進め方の合意。",
    "general/weekly-sync": "進捗、障害、優先順位、アクションアイテム。",
    "general/milestone-risk": "マイルストーン、依存関係、遅延、リスク、軽減策、エスカレーション。",
    "general/retrospective": "良かった点、改善点、根本原因、フォローアップのアクション。",
    "general/cross-functional-sync": "共通目標、引き継ぎ、依存関係、担当範囲、チーム間の調整。",
    "general/product-demo": "機能、操作の流れ、ユースケース、メリット、デモ中の質疑。",
    "general/solution-presentation": "顧客の課題、提案ソリューション、アーキテクチャ、価値、次のステップ。",
    "general/training-workshop": "学習目標、演習、グループワーク、事例、まとめ。",
    "general/customer-support": "チケット、トラブルシューティング、回避策、サービスレベル、解決。",
    "general/incident-communication": "障害、影響範囲、状況報告、根本原因、復旧。",
    "general/escalation": "エスカレーション経路、優先度、緊急度、担当者、解決の約束。",
    "general/performance-feedback": "目標、成果、強み、改善点、評価。",
    "general/okr-planning": "目標、主要な成果、数値目標、方向性の整合、進捗管理。",
    "general/one-on-one": "近況確認、業務量、キャリア形成、フィードバック、サポート。",
    "it-cloud/devops-sre": "パイプライン、監視、アラート、障害対応、オンコール、SLO、キャパシティ。",
    "it-cloud/data-ai-platform": "データパイプライン、データウェアハウス、モデル学習、推論、評価。",
    "it-cloud/database": "スキーマ、インデックス、トランザクション、レプリケーション、バックアップ、移行。",
    "it-cloud/cybersecurity": "脅威、脆弱性、アクセス制御、暗号化、インシデント対応。",
    "it-cloud/privacy-compliance": "個人データ、同意、保存期間、監査、規制要件。",
    "it-cloud/solution-architecture": "要件、アーキテクチャ案、連携、規模見積もり、トレードオフ。",
    "it-cloud/implementation-support": "展開計画、設定、受け入れ、トレーニング、引き継ぎ。",
    "it-cloud/java-development": "JVM、クラス、インターフェース、ジェネリクス、例外、Spring、Maven、並行処理。",
    "it-cloud/python-development":
      "パッケージ、仮想環境、型ヒント、デコレーター、非同期処理、テスト、データ処理ライブラリ。",
    "it-cloud/javascript-typescript-development":
      "型、モジュール、Promise、async/await、npm パッケージ、バンドル、Node.js。",
    "it-cloud/cpp-development": "ポインター、メモリ管理、テンプレート、標準ライブラリ、コンパイラー、未定義動作。",
    "it-cloud/frontend-web-development":
      "コンポーネント、状態管理、ルーティング、CSS レイアウト、アクセシビリティ、ブラウザー互換性、パフォーマンス。",
    "it-cloud/mobile-development":
      "iOS・Android アプリ、ストア公開、プッシュ通知、オフライン利用、クラッシュレポート。",
    "retail-ecommerce/inventory": "在庫水準、SKU、補充、棚卸し、ロス、欠品。",
    "retail-ecommerce/store-operations": "店舗のシフト、陳列、POS、来店客数、売上目標、営業時間。",
    "retail-ecommerce/fulfillment": "ピッキング、梱包、出荷、ラストワンマイル配送、返品、追跡。",
    "retail-ecommerce/marketing-campaign": "販促、クーポン、タイムセール、集客、コンバージョン、キャンペーン成果。",
    "retail-ecommerce/customer-service": "注文の問い合わせ、返金、交換、苦情、レビュー、アフターサービス。",
    "retail-ecommerce/category-management": "品揃え、価格設定、粗利、仕入先、棚割り、カテゴリー実績。",
    "energy-power/new-energy": "太陽光、風力、設備容量、発電量、出力抑制、系統連系。",
    "energy-power/storage": "蓄電池、容量、充放電、充電率、サイクル数、安全性。",
    "energy-power/trading": "スポット市場と相対契約、入札、約定価格、精算、インバランス。",
    "energy-power/grid-dispatch": "負荷、周波数、給電指令、予備力、停電、系統安定。",
    "energy-power/maintenance": "点検、故障、保守計画、予備品、停止時間、作業指示。",
    "energy-power/project-delivery": "現場工事、設備据付、試運転、系統連系、検収。",
    "energy-power/carbon-management": "排出量、炭素会計、カーボンクレジット、削減目標、報告。",
    "manufacturing-supply-chain/procurement-logistics": "発注書、見積もり、リードタイム、入荷輸送、通関、受渡条件。",
    "manufacturing-supply-chain/supplier-management": "サプライヤー選定、監査、評価、契約、代替調達先。",
    "manufacturing-supply-chain/production-planning": "需要予測、生産スケジュール、生産能力、資材、段取り替え。",
    "manufacturing-supply-chain/quality": "検査、不良、不適合、根本原因、是正処置、認証。",
    "manufacturing-supply-chain/equipment-maintenance": "予防保全、故障停止、予備部品、稼働率、OEE。",
    "finance-insurance/retail-banking": "口座、預金、ローン、カード、住宅ローン、本人確認。",
    "finance-insurance/corporate-banking": "融資枠、貿易金融、資金管理、シンジケートローン、財務制限条項。",
    "finance-insurance/investment-management":
      "ポートフォリオ、資産配分、リターン、リスク、ファンド、デューデリジェンス。",
    "finance-insurance/fintech-payments": "決済手段、加盟店契約、精算、ウォレット、不正検知、API。",
    "finance-insurance/claims-underwriting": "リスク評価、保険料、約款、保険金請求、損害査定、支払い。",
    "finance-insurance/risk-compliance": "信用リスクと市場リスク、マネーロンダリング対策、KYC、内部統制、規制当局。",
    "education-training/classroom-teaching": "授業、課題、授業中の質問、評価、フィードバック。",
    "education-training/online-learning": "オンライン講座、ライブ授業、学習プラットフォーム、進捗、修了証。",
    "education-training/admissions": "課程、出願資格、出願、学費、奨学金、締め切り。",
    "education-training/corporate-training": "研修ニーズ、コース、講師、学習パス、効果測定。",
    "professional-services/legal-contract": "条項、義務、保証、補償、紛争、準拠法。",
    "professional-services/compliance-review": "法規制、社内規程、指摘事項、是正、承認。",
    "professional-services/management-consulting": "現状診断、戦略、オペレーティングモデル、提言、実行ロードマップ。",
    "professional-services/audit-tax": "財務諸表、監査手続、税務申告、控除、移転価格。",
    "construction-realestate/project-management": "工程、予算、施工業者、現場の安全、変更指示、引き渡し。",
    "construction-realestate/design-engineering": "図面、構造、建築設備、仕様、BIM、設計レビュー。",
    "construction-realestate/property-sales": "物件情報、内見、間取り図、価格、手付金、売買契約。",
    "construction-realestate/facility-management": "建物保守、エネルギー使用量、警備、清掃、テナント、修繕依頼。",
    "logistics-mobility/freight-forwarding": "ブッキング、海上・航空輸送、船荷証券、通関、インコタームズ。",
    "logistics-mobility/warehouse-transport": "入荷、保管、ピッキング、出荷、配送ルート、運送会社。",
    "logistics-mobility/fleet-operations": "車両、ドライバー、ルート、燃料、整備、テレマティクス。",
    "logistics-mobility/aviation-rail": "航空便、列車、時刻表、グランドハンドリング、安全、旅客サービス。",
    "media-advertising/performance-marketing":
      "広告キャンペーン、ターゲティング、入札、クリック率、コンバージョン、ROI。",
    "media-advertising/brand-campaign":
      "ブランドポジショニング、クリエイティブコンセプト、メディアプラン、ローンチ、ブランド認知。",
    "media-advertising/content-production": "台本、撮影、編集、ポストプロダクション、スケジュール、承認。",
    "media-advertising/social-community":
      "SNS 投稿、フォロワー、エンゲージメント、インフルエンサー、投稿管理、コミュニティイベント。",
    "travel-hospitality/hotel-operations": "予約、チェックイン、客室、ハウスキーピング、稼働率、ゲストサービス。",
    "travel-hospitality/travel-planning": "旅程、ツアー商品、航空券、宿泊、ビザ、予約。",
    "travel-hospitality/event-management": "会場、展示会、参加登録、日程、委託先、現場の調整。",
    "public-sector/government-service": "行政サービス、申請、許認可、受給資格、窓口。",
    "public-sector/public-policy": "政策目標、意見公募、規制、施策の実施、評価。",
    "public-sector/nonprofit-program": "社会貢献プロジェクト、寄付者、助成金、ボランティア、受益者、インパクト報告。",
    "public-sector/emergency-management": "事前の備え、警報、応急対応、避難、連携、復旧。",
    "automotive-mobility/vehicle-engineering": "車両プラットフォーム、パワートレイン、シャシー、試験、検証、型式認証。",
    "automotive-mobility/smart-cockpit":
      "インフォテインメント、ディスプレイ、音声アシスタント、コネクティビティ、車載アプリ。",
    "automotive-mobility/autonomous-driving": "運転支援、センサー、認識、経路計画、シミュレーション、安全性。",
    "automotive-mobility/after-sales-service": "点検整備、修理、保証、補修部品、リコール、ディーラーサービス。",
  },
  ko: {
    "general/business-meeting": "안건, 입장, 후속 조치, 협의 결정 사항.",
    "general/sales-negotiation": "가격, 할인, 조건, 이의 처리, 계약 체결.",
    "general/customer-meeting": "고객 요구, 피드백, 기대 사항, 다음 단계.",
    "general/partner-channel": "파트너 프로그램, 리셀러, 채널 마진, 공동 영업, 딜 등록.",
    "general/commercial-contract": "계약 조건, 가격 조항, 책임, 지급, 갱신, 해지.",
    "general/qbr-renewal": "분기 비즈니스 리뷰, 사용 현황과 가치, 갱신, 업셀, 이탈 위험.",
    "general/self-introduction": "배경, 경력, 강점, 현재 역할, 커리어 목표.",
    "general/behavioral-interview": "과거 상황, 과제, 행동, 결과, 팀워크, 갈등 해결.",
    "general/technical-interview": "코딩 문제, 시스템 설계, 알고리즘, 장단점 분석, 기술 깊이.",
    "general/case-interview": "비즈니스 케이스, 문제 구조화, 시장 규모 추정, 가설, 제안.",
    "general/compensation-offer": "연봉, 보너스, 주식 보상, 복리후생, 입사일, 오퍼 협상.",
    "general/onboarding": "입사 첫날, 계정과 권한, 팀 소개, 사내 규정, 교육.",
    "general/project-kickoff": "목표, 범위, 역할, 일정, 업무 방식 합의.",
    "general/weekly-sync": "진행 상황, 장애 요소, 우선순위, 실행 항목.",
    "general/milestone-risk": "마일스톤, 의존 관계, 지연, 위험, 완화 조치, 에스컬레이션.",
    "general/retrospective": "잘된 점, 개선할 점, 근본 원인, 후속 조치.",
    "general/cross-functional-sync": "공동 목표, 업무 인계, 의존 관계, 담당 범위, 팀 간 조율.",
    "general/product-demo": "기능, 사용 흐름, 활용 사례, 이점, 데모 중 질의응답.",
    "general/solution-presentation": "고객 과제, 제안 솔루션, 아키텍처, 가치, 다음 단계.",
    "general/training-workshop": "학습 목표, 실습, 그룹 활동, 사례, 핵심 정리.",
    "general/customer-support": "티켓, 문제 해결, 임시 조치, 서비스 수준, 해결.",
    "general/incident-communication": "서비스 중단, 영향 범위, 상황 공유, 근본 원인, 복구.",
    "general/escalation": "에스컬레이션 경로, 우선순위, 긴급도, 담당자, 해결 약속.",
    "general/performance-feedback": "목표, 성과, 강점, 개선 영역, 평가 등급.",
    "general/okr-planning": "목표, 핵심 결과, 수치 목표, 방향 정렬, 진행 추적.",
    "general/one-on-one": "근황 확인, 업무량, 커리어 성장, 피드백, 지원.",
    "it-cloud/devops-sre": "파이프라인, 모니터링, 알림, 장애 대응, 온콜, SLO, 용량.",
    "it-cloud/data-ai-platform": "데이터 파이프라인, 데이터 웨어하우스, 모델 학습, 추론, 평가.",
    "it-cloud/database": "스키마, 인덱스, 트랜잭션, 복제, 백업, 마이그레이션.",
    "it-cloud/cybersecurity": "위협, 취약점, 접근 제어, 암호화, 사고 대응.",
    "it-cloud/privacy-compliance": "개인 데이터, 동의, 보존, 감사, 규제 요구 사항.",
    "it-cloud/solution-architecture": "요구 사항, 아키텍처 안, 연동, 규모 산정, 장단점.",
    "it-cloud/implementation-support": "배포 계획, 설정, 인수, 교육, 인계.",
    "it-cloud/java-development": "JVM, 클래스, 인터페이스, 제네릭, 예외, Spring, Maven, 동시성.",
    "it-cloud/python-development": "패키지, 가상 환경, 타입 힌트, 데코레이터, 비동기 코드, 테스트, 데이터 라이브러리.",
    "it-cloud/javascript-typescript-development": "타입, 모듈, Promise, async/await, npm 패키지, 번들링, Node.js.",
    "it-cloud/cpp-development": "포인터, 메모리 관리, 템플릿, 표준 라이브러리, 컴파일러, 정의되지 않은 동작.",
    "it-cloud/frontend-web-development": "컴포넌트, 상태, 라우팅, CSS 레이아웃, 접근성, 브라우저 호환성, 성능.",
    "it-cloud/mobile-development": "iOS·Android 앱, 스토어 출시, 푸시 알림, 오프라인 사용, 크래시 보고서.",
    "retail-ecommerce/inventory": "재고 수준, SKU, 보충, 재고 실사, 재고 손실, 품절 상품.",
    "retail-ecommerce/store-operations": "매장 인력 배치, 진열, POS, 방문객 수, 매출 목표, 영업시간.",
    "retail-ecommerce/fulfillment": "피킹, 포장, 출고, 라스트 마일 배송, 반품, 배송 추적.",
    "retail-ecommerce/marketing-campaign": "프로모션, 쿠폰, 타임 세일, 트래픽, 전환, 캠페인 성과.",
    "retail-ecommerce/customer-service": "주문 문의, 환불, 교환, 불만, 리뷰, 사후 서비스.",
    "retail-ecommerce/category-management": "상품 구성, 가격 책정, 마진, 공급업체, 진열 공간, 카테고리 성과.",
    "energy-power/new-energy": "태양광, 풍력, 설비 용량, 발전량, 출력 제한, 계통 연계.",
    "energy-power/storage": "배터리, 용량, 충방전, 충전 상태, 사이클, 안전.",
    "energy-power/trading": "현물·계약 시장, 입찰, 청산 가격, 정산, 편차.",
    "energy-power/grid-dispatch": "부하, 주파수, 급전 지시, 예비력, 정전, 계통 안정.",
    "energy-power/maintenance": "점검, 고장, 정비 계획, 예비 부품, 가동 중단, 작업 지시.",
    "energy-power/project-delivery": "현장 공사, 설비 설치, 시운전, 계통 연계, 준공 검사.",
    "energy-power/carbon-management": "배출량, 탄소 회계, 탄소 배출권, 감축 목표, 보고.",
    "manufacturing-supply-chain/procurement-logistics": "구매 주문, 견적, 리드 타임, 입고 운송, 통관, 인도 조건.",
    "manufacturing-supply-chain/supplier-management": "공급업체 선정, 감사, 성과 평가, 계약, 대체 공급처.",
    "manufacturing-supply-chain/production-planning": "수요 예측, 생산 일정, 생산 능력, 자재, 라인 전환.",
    "manufacturing-supply-chain/quality": "검사, 불량, 부적합, 근본 원인, 시정 조치, 인증.",
    "manufacturing-supply-chain/equipment-maintenance": "예방 정비, 고장 정지, 예비 부품, 가동률, OEE.",
    "finance-insurance/retail-banking": "계좌, 예금, 대출, 카드, 주택담보대출, 고객 확인.",
    "finance-insurance/corporate-banking": "여신 한도, 무역 금융, 자금 관리, 신디케이트론, 약정 조항.",
    "finance-insurance/investment-management": "포트폴리오, 자산 배분, 수익률, 위험, 펀드, 실사.",
    "finance-insurance/fintech-payments": "결제 수단, 가맹점 매입, 정산, 전자지갑, 사기 탐지, API.",
    "finance-insurance/claims-underwriting": "위험 평가, 보험료, 약관, 보험금 청구, 손해 사정, 지급.",
    "finance-insurance/risk-compliance": "신용·시장 위험, 자금세탁방지, KYC, 내부 통제, 감독 기관.",
    "education-training/classroom-teaching": "수업, 과제, 수업 중 질문, 평가, 피드백.",
    "education-training/online-learning": "온라인 강좌, 실시간 수업, 학습 플랫폼, 학습 진도, 수료증.",
    "education-training/admissions": "과정, 지원 자격, 지원서, 학비, 장학금, 마감일.",
    "education-training/corporate-training": "교육 수요, 과정, 강사, 학습 경로, 교육 평가.",
    "professional-services/legal-contract": "조항, 의무, 보증, 면책, 분쟁, 준거법.",
    "professional-services/compliance-review": "법규, 내부 정책, 검토 결과, 시정, 승인.",
    "professional-services/management-consulting": "진단, 전략, 운영 모델, 제언, 실행 로드맵.",
    "professional-services/audit-tax": "재무제표, 감사 절차, 세무 신고, 공제, 이전가격.",
    "construction-realestate/project-management": "공정, 예산, 시공사, 현장 안전, 설계 변경, 인도.",
    "construction-realestate/design-engineering": "도면, 구조, 건축 설비, 사양, BIM, 설계 검토.",
    "construction-realestate/property-sales": "매물, 현장 방문, 평면도, 가격, 계약금, 매매 계약.",
    "construction-realestate/facility-management": "건물 유지보수, 에너지 사용, 보안, 청소, 입주사, 수리 요청.",
    "logistics-mobility/freight-forwarding": "선복 예약, 해상·항공 운송, 선하증권, 통관, 인코텀즈.",
    "logistics-mobility/warehouse-transport": "입고, 보관, 피킹, 출고, 운송 경로, 운송사.",
    "logistics-mobility/fleet-operations": "차량, 운전자, 경로, 연료, 정비, 텔레매틱스.",
    "logistics-mobility/aviation-rail": "항공편, 열차, 시간표, 지상 조업, 안전, 여객 서비스.",
    "media-advertising/performance-marketing": "광고 캠페인, 타기팅, 입찰, 클릭률, 전환, ROI.",
    "media-advertising/brand-campaign": "브랜드 포지셔닝, 크리에이티브 콘셉트, 미디어 플랜, 런칭, 브랜드 인지도.",
    "media-advertising/content-production": "대본, 촬영, 편집, 후반 작업, 일정, 승인.",
    "media-advertising/social-community": "SNS 게시물, 팔로워, 참여도, 인플루언서, 게시물 관리, 커뮤니티 행사.",
    "travel-hospitality/hotel-operations": "예약, 체크인, 객실, 하우스키핑, 객실 점유율, 고객 서비스.",
    "travel-hospitality/travel-planning": "여행 일정, 패키지 상품, 항공권, 숙박, 비자, 예약.",
    "travel-hospitality/event-management": "행사장, 전시회, 참가 등록, 일정, 협력업체, 현장 운영.",
    "public-sector/government-service": "공공 서비스, 민원 신청, 인허가, 자격 요건, 서비스 창구.",
    "public-sector/public-policy": "정책 목표, 의견 수렴, 규제, 정책 집행, 평가.",
    "public-sector/nonprofit-program": "공익 사업, 후원자, 보조금, 자원봉사자, 수혜자, 성과 보고서.",
    "public-sector/emergency-management": "대비, 경보, 대응, 대피, 협조 체계, 복구.",
    "automotive-mobility/vehicle-engineering": "차량 플랫폼, 파워트레인, 섀시, 시험, 검증, 형식 인증.",
    "automotive-mobility/smart-cockpit": "인포테인먼트, 디스플레이, 음성 비서, 커넥티비티, 차량용 앱.",
    "automotive-mobility/autonomous-driving": "운전자 보조, 센서, 인지, 경로 계획, 시뮬레이션, 안전.",
    "automotive-mobility/after-sales-service": "정기 점검, 수리, 보증, 부품, 리콜, 딜러 서비스.",
  },
  es: {
    "general/business-meeting": "Agendas, posiciones, seguimientos y decisiones en conversaciones de negocio.",
    "general/sales-negotiation": "Precios, descuentos, condiciones, objeciones y cierre.",
    "general/customer-meeting": "Necesidades, comentarios, expectativas y próximos pasos con clientes.",
    "general/partner-channel":
      "Programas de socios, distribuidores, márgenes de canal, venta conjunta y registro de oportunidades.",
    "general/commercial-contract":
      "Condiciones contractuales, cláusulas de precio, responsabilidad, pago, renovación y rescisión.",
    "general/qbr-renewal":
      "Revisiones trimestrales de negocio, uso y valor, renovaciones, ventas adicionales y riesgo de abandono.",
    "general/self-introduction": "Trayectoria, experiencia, puntos fuertes, puesto actual y objetivos profesionales.",
    "general/behavioral-interview":
      "Situaciones pasadas, tareas, acciones, resultados, trabajo en equipo y conflictos.",
    "general/technical-interview":
      "Ejercicios de programación, diseño de sistemas, algoritmos, compromisos técnicos y profundidad técnica.",
    "general/case-interview": "Casos de negocio, estructuración, estimación de mercado, hipótesis y recomendaciones.",
    "general/compensation-offer":
      "Salario, bonificación, acciones, beneficios, fecha de incorporación y negociación de la oferta.",
    "general/onboarding": "Primeros días, cuentas y accesos, presentación del equipo, normas internas y formación.",
    "general/project-kickoff": "Objetivos, alcance, funciones, calendario y acuerdos de trabajo.",
    "general/weekly-sync": "Avances, bloqueos, prioridades y tareas pendientes.",
    "general/milestone-risk": "Hitos, dependencias, retrasos, riesgos, medidas de mitigación y escalados.",
    "general/retrospective": "Qué salió bien, qué mejorar, causas raíz y acciones de seguimiento.",
    "general/cross-functional-sync":
      "Objetivos comunes, traspasos, dependencias, responsabilidades y alineación entre equipos.",
    "general/product-demo": "Funciones, flujos de trabajo, casos de uso, ventajas y preguntas durante la demostración.",
    "general/solution-presentation": "Retos del cliente, solución propuesta, arquitectura, valor y próximos pasos.",
    "general/training-workshop": "Objetivos de aprendizaje, ejercicios, trabajo en grupo, ejemplos y conclusiones.",
    "general/customer-support": "Incidencias, diagnóstico, soluciones provisionales, niveles de servicio y resolución.",
    "general/incident-communication":
      "Caídas del servicio, impacto, actualizaciones de estado, causa raíz y recuperación.",
    "general/escalation": "Vías de escalado, prioridad, urgencia, responsables y compromisos de resolución.",
    "general/performance-feedback": "Objetivos, logros, puntos fuertes, aspectos de mejora y valoraciones.",
    "general/okr-planning": "Objetivos, resultados clave, metas, alineación y seguimiento del progreso.",
    "general/one-on-one": "Puesta al día, carga de trabajo, desarrollo profesional, comentarios y apoyo.",
    "it-cloud/devops-sre": "Canalizaciones, monitorización, alertas, incidentes, guardias, SLO y capacidad.",
    "it-cloud/data-ai-platform":
      "Canalizaciones de datos, almacenes, entrenamiento de modelos, inferencia y evaluación.",
    "it-cloud/database": "Esquemas, índices, transacciones, replicación, copias de seguridad y migraciones.",
    "it-cloud/cybersecurity": "Amenazas, vulnerabilidades, control de acceso, cifrado y respuesta a incidentes.",
    "it-cloud/privacy-compliance":
      "Datos personales, consentimiento, conservación, auditorías y requisitos normativos.",
    "it-cloud/solution-architecture":
      "Requisitos, opciones de arquitectura, integraciones, dimensionamiento y compromisos.",
    "it-cloud/implementation-support": "Planes de despliegue, configuración, aceptación, formación y traspaso.",
    "it-cloud/java-development": "JVM, clases, interfaces, genéricos, excepciones, Spring, Maven y concurrencia.",
    "it-cloud/python-development":
      "Paquetes, entornos virtuales, anotaciones de tipo, decoradores, código asíncrono, pruebas y bibliotecas de datos.",
    "it-cloud/javascript-typescript-development":
      "Tipos, módulos, promesas, async/await, paquetes npm, empaquetado y Node.js.",
    "it-cloud/cpp-development":
      "Punteros, gestión de memoria, plantillas, biblioteca estándar, compiladores y comportamiento indefinido.",
    "it-cloud/frontend-web-development":
      "Componentes, estado, enrutamiento, maquetación CSS, accesibilidad, compatibilidad entre navegadores y rendimiento.",
    "it-cloud/mobile-development":
      "Apps de iOS y Android, publicación en tiendas, notificaciones push, uso sin conexión e informes de fallos.",
    "retail-ecommerce/inventory": "Niveles de existencias, SKU, reposición, inventarios, mermas y roturas de stock.",
    "retail-ecommerce/store-operations":
      "Personal de tienda, exposición, punto de venta, afluencia, objetivos de venta y horario de apertura.",
    "retail-ecommerce/fulfillment":
      "Preparación de pedidos, embalaje, envío, última milla, devoluciones y seguimiento.",
    "retail-ecommerce/marketing-campaign":
      "Promociones, cupones, ofertas relámpago, tráfico, conversión y resultados de campaña.",
    "retail-ecommerce/customer-service":
      "Consultas de pedidos, reembolsos, cambios, reclamaciones, reseñas y posventa.",
    "retail-ecommerce/category-management":
      "Surtido, precios, márgenes, proveedores, espacio en lineal y rendimiento de la categoría.",
    "energy-power/new-energy":
      "Solar, eólica, capacidad instalada, producción, recortes de generación y conexión a la red.",
    "energy-power/storage": "Baterías, capacidad, carga y descarga, estado de carga, ciclos y seguridad.",
    "energy-power/trading": "Mercados spot y de contratos, ofertas, precios de casación, liquidación y desvíos.",
    "energy-power/grid-dispatch": "Carga, frecuencia, órdenes de despacho, reservas, cortes y estabilidad de la red.",
    "energy-power/maintenance":
      "Inspecciones, averías, planes de mantenimiento, repuestos, paradas y órdenes de trabajo.",
    "energy-power/project-delivery": "Obras, instalación de equipos, puesta en marcha, conexión a la red y recepción.",
    "energy-power/carbon-management":
      "Emisiones, contabilidad de carbono, créditos de carbono, objetivos de reducción e informes.",
    "manufacturing-supply-chain/procurement-logistics":
      "Órdenes de compra, presupuestos, plazos de entrega, envíos entrantes, aduanas y condiciones de entrega.",
    "manufacturing-supply-chain/supplier-management":
      "Selección de proveedores, auditorías, desempeño, contratos y fuentes alternativas.",
    "manufacturing-supply-chain/production-planning":
      "Previsión de demanda, programas de producción, capacidad, materiales y cambios de formato.",
    "manufacturing-supply-chain/quality":
      "Inspecciones, defectos, no conformidades, causas raíz, acciones correctivas y certificaciones.",
    "manufacturing-supply-chain/equipment-maintenance":
      "Mantenimiento preventivo, averías, repuestos, disponibilidad y OEE.",
    "finance-insurance/retail-banking":
      "Cuentas, depósitos, préstamos, tarjetas, hipotecas y verificación de clientes.",
    "finance-insurance/corporate-banking":
      "Líneas de crédito, financiación del comercio, gestión de tesorería, préstamos sindicados y covenants.",
    "finance-insurance/investment-management":
      "Carteras, asignación de activos, rentabilidad, riesgo, fondos y due diligence.",
    "finance-insurance/fintech-payments":
      "Medios de pago, adquirencia, liquidación, monederos digitales, control del fraude y API.",
    "finance-insurance/claims-underwriting":
      "Evaluación de riesgos, primas, condiciones de la póliza, siniestros, peritaje e indemnizaciones.",
    "finance-insurance/risk-compliance":
      "Riesgo de crédito y de mercado, prevención del blanqueo, KYC, control interno y supervisores.",
    "education-training/classroom-teaching": "Clases, tareas, preguntas en el aula, evaluación y retroalimentación.",
    "education-training/online-learning":
      "Cursos en línea, clases en directo, plataformas de aprendizaje, progreso y certificados.",
    "education-training/admissions": "Programas, requisitos de acceso, solicitudes, matrícula, becas y plazos.",
    "education-training/corporate-training":
      "Necesidades formativas, cursos, formadores, itinerarios de aprendizaje y evaluación.",
    "professional-services/legal-contract":
      "Cláusulas, obligaciones, garantías, indemnizaciones, litigios y ley aplicable.",
    "professional-services/compliance-review":
      "Normativa, políticas internas, hallazgos de revisión, subsanación y aprobaciones.",
    "professional-services/management-consulting":
      "Diagnóstico, estrategia, modelos operativos, recomendaciones y hojas de ruta de implantación.",
    "professional-services/audit-tax":
      "Estados financieros, procedimientos de auditoría, declaraciones fiscales, deducciones y precios de transferencia.",
    "construction-realestate/project-management":
      "Plazos, presupuestos, contratistas, seguridad en obra, órdenes de cambio y entrega.",
    "construction-realestate/design-engineering":
      "Planos, estructuras, instalaciones, especificaciones, BIM y revisiones de diseño.",
    "construction-realestate/property-sales":
      "Inmuebles en venta, visitas, planos de planta, precios, arras y contratos de compraventa.",
    "construction-realestate/facility-management":
      "Mantenimiento de edificios, consumo energético, seguridad, limpieza, inquilinos y avisos de reparación.",
    "logistics-mobility/freight-forwarding":
      "Reservas, transporte marítimo y aéreo, conocimientos de embarque, despacho aduanero e Incoterms.",
    "logistics-mobility/warehouse-transport":
      "Recepción, almacenaje, preparación de pedidos, expedición, rutas y transportistas.",
    "logistics-mobility/fleet-operations": "Vehículos, conductores, rutas, combustible, mantenimiento y telemática.",
    "logistics-mobility/aviation-rail":
      "Vuelos, trenes, horarios, asistencia en tierra, seguridad y atención al pasajero.",
    "media-advertising/performance-marketing":
      "Campañas publicitarias, segmentación, pujas, tasa de clics, conversión y ROI.",
    "media-advertising/brand-campaign":
      "Posicionamiento de marca, conceptos creativos, planes de medios, lanzamientos y notoriedad de marca.",
    "media-advertising/content-production": "Guiones, rodaje, edición, posproducción, calendarios y aprobaciones.",
    "media-advertising/social-community":
      "Publicaciones en redes, seguidores, interacción, influencers, moderación y eventos de comunidad.",
    "travel-hospitality/hotel-operations":
      "Reservas, check-in, habitaciones, limpieza de pisos, ocupación y atención al huésped.",
    "travel-hospitality/travel-planning": "Itinerarios, paquetes turísticos, vuelos, alojamiento, visados y reservas.",
    "travel-hospitality/event-management":
      "Recintos, ferias, inscripciones, programas, proveedores y coordinación in situ.",
    "public-sector/government-service": "Servicios públicos, solicitudes, permisos, requisitos y canales de atención.",
    "public-sector/public-policy": "Objetivos de política, consultas públicas, normativa, implantación y evaluación.",
    "public-sector/nonprofit-program":
      "Proyectos solidarios, donantes, subvenciones, voluntarios, beneficiarios e informes de impacto.",
    "public-sector/emergency-management": "Preparación, alertas, respuesta, evacuación, coordinación y recuperación.",
    "automotive-mobility/vehicle-engineering":
      "Plataformas de vehículo, grupos motopropulsores, chasis, pruebas, validación y homologación.",
    "automotive-mobility/smart-cockpit":
      "Infoentretenimiento, pantallas, asistentes de voz, conectividad y apps del vehículo.",
    "automotive-mobility/autonomous-driving":
      "Asistencia a la conducción, sensores, percepción, planificación, simulación y seguridad.",
    "automotive-mobility/after-sales-service":
      "Mantenimiento, reparaciones, garantía, recambios, llamadas a revisión y servicio de concesionario.",
  },
  de: {
    "general/business-meeting": "Agenden, Positionen, Nachverfolgung und Entscheidungen in Geschäftsgesprächen.",
    "general/sales-negotiation": "Preise, Rabatte, Konditionen, Einwände und Abschluss.",
    "general/customer-meeting": "Bedürfnisse, Feedback, Erwartungen und nächste Schritte mit Kunden.",
    "general/partner-channel":
      "Partnerprogramme, Wiederverkäufer, Kanalmargen, gemeinsamer Vertrieb und Deal-Registrierung.",
    "general/commercial-contract": "Vertragsbedingungen, Preisklauseln, Haftung, Zahlung, Verlängerung und Kündigung.",
    "general/qbr-renewal":
      "Quartalsgeschäftsberichte, Nutzung und Mehrwert, Verlängerungen, Upselling und Abwanderungsrisiko.",
    "general/self-introduction": "Werdegang, Erfahrung, Stärken, aktuelle Rolle und Karriereziele.",
    "general/behavioral-interview": "Frühere Situationen, Aufgaben, Vorgehen, Ergebnisse, Teamarbeit und Konflikte.",
    "general/technical-interview": "Programmieraufgaben, Systemdesign, Algorithmen, Abwägungen und technische Tiefe.",
    "general/case-interview": "Geschäftsfälle, Strukturierung, Marktgrößenschätzung, Hypothesen und Empfehlungen.",
    "general/compensation-offer":
      "Gehalt, Bonus, Unternehmensanteile, Zusatzleistungen, Eintrittsdatum und Angebotsverhandlung.",
    "general/onboarding": "Erste Tage, Konten und Zugänge, Vorstellung im Team, Richtlinien und Schulungen.",
    "general/project-kickoff": "Ziele, Umfang, Rollen, Zeitplan und Arbeitsvereinbarungen.",
    "general/weekly-sync": "Fortschritt, Hindernisse, Prioritäten und Aufgaben.",
    "general/milestone-risk": "Meilensteine, Abhängigkeiten, Verzögerungen, Risiken, Gegenmaßnahmen und Eskalationen.",
    "general/retrospective": "Was gut lief, was sich verbessern lässt, Ursachen und Folgemaßnahmen.",
    "general/cross-functional-sync":
      "Gemeinsame Ziele, Übergaben, Abhängigkeiten, Zuständigkeiten und Abstimmung zwischen Teams.",
    "general/product-demo": "Funktionen, Abläufe, Anwendungsfälle, Nutzen und Fragen während einer Vorführung.",
    "general/solution-presentation":
      "Herausforderungen des Kunden, Lösungsvorschlag, Architektur, Nutzen und nächste Schritte.",
    "general/training-workshop": "Lernziele, Übungen, Gruppenarbeit, Beispiele und Erkenntnisse.",
    "general/customer-support": "Tickets, Fehlersuche, Umgehungslösungen, Service-Levels und Lösung.",
    "general/incident-communication": "Ausfälle, Auswirkungen, Statusmeldungen, Ursache und Wiederherstellung.",
    "general/escalation": "Eskalationswege, Priorität, Dringlichkeit, Zuständigkeit und Lösungszusagen.",
    "general/performance-feedback": "Ziele, Erfolge, Stärken, Entwicklungsfelder und Bewertungen.",
    "general/okr-planning": "Ziele, Schlüsselergebnisse, Zielwerte, Ausrichtung und Fortschrittsverfolgung.",
    "general/one-on-one": "Stand der Dinge, Arbeitslast, berufliche Entwicklung, Feedback und Unterstützung.",
    "it-cloud/devops-sre": "Pipelines, Monitoring, Alarme, Störungen, Bereitschaft, SLOs und Kapazität.",
    "it-cloud/data-ai-platform": "Datenpipelines, Data Warehouses, Modelltraining, Inferenz und Bewertung.",
    "it-cloud/database": "Schemata, Indizes, Transaktionen, Replikation, Sicherungen und Migrationen.",
    "it-cloud/cybersecurity": "Bedrohungen, Schwachstellen, Zugriffskontrolle, Verschlüsselung und Vorfallreaktion.",
    "it-cloud/privacy-compliance":
      "Personenbezogene Daten, Einwilligung, Aufbewahrung, Audits und regulatorische Anforderungen.",
    "it-cloud/solution-architecture":
      "Anforderungen, Architekturoptionen, Integrationen, Dimensionierung und Abwägungen.",
    "it-cloud/implementation-support": "Einführungspläne, Konfiguration, Abnahme, Schulung und Übergabe.",
    "it-cloud/java-development": "JVM, Klassen, Interfaces, Generics, Exceptions, Spring, Maven und Nebenläufigkeit.",
    "it-cloud/python-development":
      "Pakete, virtuelle Umgebungen, Typannotationen, Dekoratoren, asynchroner Code, Tests und Datenbibliotheken.",
    "it-cloud/javascript-typescript-development":
      "Typen, Module, Promises, async/await, npm-Pakete, Bundling und Node.js.",
    "it-cloud/cpp-development":
      "Zeiger, Speicherverwaltung, Templates, Standardbibliothek, Compiler und undefiniertes Verhalten.",
    "it-cloud/frontend-web-development":
      "Komponenten, Zustand, Routing, CSS-Layout, Barrierefreiheit, Browserkompatibilität und Performance.",
    "it-cloud/mobile-development":
      "iOS- und Android-Apps, Store-Veröffentlichung, Push-Benachrichtigungen, Offline-Nutzung und Absturzberichte.",
    "retail-ecommerce/inventory": "Bestände, SKUs, Nachschub, Inventuren, Schwund und Fehlbestände.",
    "retail-ecommerce/store-operations":
      "Personalplanung, Warenpräsentation, Kasse, Kundenfrequenz, Umsatzziele und Öffnungszeiten.",
    "retail-ecommerce/fulfillment":
      "Kommissionierung, Verpackung, Versand, Zustellung auf der letzten Meile, Retouren und Sendungsverfolgung.",
    "retail-ecommerce/marketing-campaign":
      "Aktionen, Gutscheine, Blitzangebote, Besucherzahlen, Conversion und Kampagnenergebnisse.",
    "retail-ecommerce/customer-service":
      "Bestellanfragen, Erstattungen, Umtausch, Beschwerden, Bewertungen und Kundendienst nach dem Kauf.",
    "retail-ecommerce/category-management":
      "Sortiment, Preisgestaltung, Margen, Lieferanten, Regalfläche und Kategorieleistung.",
    "energy-power/new-energy": "Solar, Wind, installierte Leistung, Erzeugung, Abregelung und Netzanschluss.",
    "energy-power/storage": "Batterien, Kapazität, Laden und Entladen, Ladezustand, Zyklen und Sicherheit.",
    "energy-power/trading": "Spot- und Terminmärkte, Gebote, Markträumungspreise, Abrechnung und Abweichungen.",
    "energy-power/grid-dispatch": "Last, Frequenz, Einsatzanweisungen, Reserven, Ausfälle und Netzstabilität.",
    "energy-power/maintenance": "Inspektionen, Störungen, Wartungspläne, Ersatzteile, Stillstände und Arbeitsaufträge.",
    "energy-power/project-delivery": "Baustellenarbeiten, Anlagenmontage, Inbetriebnahme, Netzanschluss und Abnahme.",
    "energy-power/carbon-management":
      "Emissionen, CO₂-Bilanzierung, CO₂-Zertifikate, Reduktionsziele und Berichterstattung.",
    "manufacturing-supply-chain/procurement-logistics":
      "Bestellungen, Angebote, Lieferzeiten, eingehende Sendungen, Zoll und Lieferbedingungen.",
    "manufacturing-supply-chain/supplier-management":
      "Lieferantenauswahl, Audits, Leistungsbewertung, Verträge und alternative Bezugsquellen.",
    "manufacturing-supply-chain/production-planning":
      "Bedarfsprognosen, Produktionspläne, Kapazität, Material und Umrüstungen.",
    "manufacturing-supply-chain/quality":
      "Prüfungen, Fehler, Abweichungen, Ursachen, Korrekturmaßnahmen und Zertifizierungen.",
    "manufacturing-supply-chain/equipment-maintenance":
      "Vorbeugende Wartung, Ausfälle, Ersatzteile, Verfügbarkeit und OEE.",
    "finance-insurance/retail-banking": "Konten, Einlagen, Kredite, Karten, Hypotheken und Kundenidentifizierung.",
    "finance-insurance/corporate-banking":
      "Kreditlinien, Handelsfinanzierung, Cash-Management, Konsortialkredite und Covenants.",
    "finance-insurance/investment-management":
      "Portfolios, Vermögensaufteilung, Renditen, Risiko, Fonds und Due Diligence.",
    "finance-insurance/fintech-payments": "Zahlungsarten, Acquiring, Abrechnung, Wallets, Betrugsprüfung und APIs.",
    "finance-insurance/claims-underwriting":
      "Risikoprüfung, Prämien, Versicherungsbedingungen, Schadenfälle, Schadenregulierung und Auszahlungen.",
    "finance-insurance/risk-compliance":
      "Kredit- und Marktrisiko, Geldwäschebekämpfung, KYC, interne Kontrollen und Aufsichtsbehörden.",
    "education-training/classroom-teaching":
      "Unterrichtsstunden, Aufgaben, Fragen im Unterricht, Leistungsbewertung und Rückmeldung.",
    "education-training/online-learning":
      "Onlinekurse, Live-Unterricht, Lernplattformen, Lernfortschritt und Zertifikate.",
    "education-training/admissions":
      "Studiengänge, Zulassungsvoraussetzungen, Bewerbungen, Studiengebühren, Stipendien und Fristen.",
    "education-training/corporate-training": "Schulungsbedarf, Kurse, Trainer, Lernpfade und Erfolgsmessung.",
    "professional-services/legal-contract":
      "Klauseln, Pflichten, Gewährleistungen, Freistellungen, Streitigkeiten und anwendbares Recht.",
    "professional-services/compliance-review":
      "Vorschriften, Richtlinien, Prüfungsfeststellungen, Behebung und Freigaben.",
    "professional-services/management-consulting":
      "Analyse, Strategie, Betriebsmodelle, Empfehlungen und Umsetzungsfahrpläne.",
    "professional-services/audit-tax":
      "Jahresabschlüsse, Prüfungshandlungen, Steuererklärungen, Abzüge und Verrechnungspreise.",
    "construction-realestate/project-management":
      "Terminpläne, Budgets, Auftragnehmer, Arbeitssicherheit auf der Baustelle, Nachträge und Übergabe.",
    "construction-realestate/design-engineering":
      "Zeichnungen, Tragwerk, Haustechnik, Spezifikationen, BIM und Planungsprüfungen.",
    "construction-realestate/property-sales":
      "Angebote, Besichtigungen, Grundrisse, Preise, Anzahlungen und Kaufverträge.",
    "construction-realestate/facility-management":
      "Gebäudeinstandhaltung, Energieverbrauch, Sicherheit, Reinigung, Mieter und Reparaturmeldungen.",
    "logistics-mobility/freight-forwarding":
      "Buchungen, See- und Luftfracht, Konnossemente, Zollabfertigung und Incoterms.",
    "logistics-mobility/warehouse-transport":
      "Wareneingang, Lagerung, Kommissionierung, Versand, Routen und Frachtführer.",
    "logistics-mobility/fleet-operations": "Fahrzeuge, Fahrer, Routen, Kraftstoff, Wartung und Telematik.",
    "logistics-mobility/aviation-rail": "Flüge, Züge, Fahrpläne, Bodenabfertigung, Sicherheit und Fahrgastservice.",
    "media-advertising/performance-marketing": "Werbekampagnen, Targeting, Gebote, Klickrate, Conversion und ROI.",
    "media-advertising/brand-campaign":
      "Markenpositionierung, kreative Konzepte, Mediapläne, Markteinführungen und Markenbekanntheit.",
    "media-advertising/content-production": "Drehbücher, Dreh, Schnitt, Postproduktion, Zeitpläne und Freigaben.",
    "media-advertising/social-community":
      "Social-Media-Beiträge, Follower, Interaktion, Influencer, Moderation und Community-Events.",
    "travel-hospitality/hotel-operations":
      "Reservierungen, Check-in, Zimmer, Housekeeping, Auslastung und Gästeservice.",
    "travel-hospitality/travel-planning": "Reiseverläufe, Pauschalreisen, Flüge, Unterkünfte, Visa und Buchungen.",
    "travel-hospitality/event-management":
      "Veranstaltungsorte, Messen, Anmeldung, Programme, Dienstleister und Koordination vor Ort.",
    "public-sector/government-service":
      "Öffentliche Dienstleistungen, Anträge, Genehmigungen, Anspruchsvoraussetzungen und Servicekanäle.",
    "public-sector/public-policy": "Politische Ziele, Konsultationen, Regulierung, Umsetzung und Evaluierung.",
    "public-sector/nonprofit-program":
      "Gemeinnützige Projekte, Spender, Fördermittel, Freiwillige, Begünstigte und Wirkungsberichte.",
    "public-sector/emergency-management": "Vorsorge, Warnungen, Einsatz, Evakuierung, Koordination und Wiederaufbau.",
    "automotive-mobility/vehicle-engineering":
      "Fahrzeugplattformen, Antriebsstränge, Fahrwerk, Erprobung, Validierung und Typgenehmigung.",
    "automotive-mobility/smart-cockpit":
      "Infotainment, Displays, Sprachassistenten, Konnektivität und Apps im Fahrzeug.",
    "automotive-mobility/autonomous-driving":
      "Fahrerassistenz, Sensoren, Wahrnehmung, Planung, Simulation und Sicherheit.",
    "automotive-mobility/after-sales-service":
      "Wartung, Reparaturen, Garantie, Ersatzteile, Rückrufe und Händlerservice.",
  },
  fr: {
    "general/business-meeting": "Ordres du jour, positions, suivis et décisions dans les échanges commerciaux.",
    "general/sales-negotiation": "Prix, remises, conditions, objections et conclusion.",
    "general/customer-meeting": "Besoins, retours, attentes et prochaines étapes avec les clients.",
    "general/partner-channel":
      "Programmes partenaires, revendeurs, marges de canal, vente conjointe et enregistrement d’affaires.",
    "general/commercial-contract":
      "Conditions contractuelles, clauses de prix, responsabilité, paiement, renouvellement et résiliation.",
    "general/qbr-renewal":
      "Revues trimestrielles, usage et valeur, renouvellements, ventes additionnelles et risque d’attrition.",
    "general/self-introduction": "Parcours, expérience, points forts, poste actuel et objectifs de carrière.",
    "general/behavioral-interview": "Situations passées, tâches, actions, résultats, travail d’équipe et conflits.",
    "general/technical-interview":
      "Exercices de code, conception de systèmes, algorithmes, compromis et profondeur technique.",
    "general/case-interview": "Études de cas, structuration, estimation de marché, hypothèses et recommandations.",
    "general/compensation-offer": "Salaire, prime, actions, avantages, date d’arrivée et négociation de l’offre.",
    "general/onboarding": "Premiers jours, comptes et accès, présentation de l’équipe, règles internes et formation.",
    "general/project-kickoff": "Objectifs, périmètre, rôles, calendrier et règles de travail.",
    "general/weekly-sync": "Avancement, blocages, priorités et actions.",
    "general/milestone-risk": "Jalons, dépendances, retards, risques, mesures d’atténuation et escalades.",
    "general/retrospective": "Ce qui a bien fonctionné, points à améliorer, causes profondes et actions de suivi.",
    "general/cross-functional-sync":
      "Objectifs communs, passations, dépendances, responsabilités et alignement entre équipes.",
    "general/product-demo": "Fonctionnalités, parcours, cas d’usage, bénéfices et questions pendant une démonstration.",
    "general/solution-presentation": "Enjeux du client, solution proposée, architecture, valeur et prochaines étapes.",
    "general/training-workshop": "Objectifs pédagogiques, exercices, travail en groupe, exemples et points clés.",
    "general/customer-support": "Tickets, diagnostic, solutions de contournement, niveaux de service et résolution.",
    "general/incident-communication": "Pannes, impact, points d’avancement, cause profonde et rétablissement.",
    "general/escalation": "Circuits d’escalade, priorité, urgence, responsables et engagements de résolution.",
    "general/performance-feedback": "Objectifs, réalisations, points forts, axes d’amélioration et évaluations.",
    "general/okr-planning": "Objectifs, résultats clés, cibles, alignement et suivi de l’avancement.",
    "general/one-on-one": "Point de situation, charge de travail, évolution de carrière, retours et soutien.",
    "it-cloud/devops-sre": "Pipelines, supervision, alertes, incidents, astreintes, SLO et capacité.",
    "it-cloud/data-ai-platform": "Pipelines de données, entrepôts, entraînement de modèles, inférence et évaluation.",
    "it-cloud/database": "Schémas, index, transactions, réplication, sauvegardes et migrations.",
    "it-cloud/cybersecurity": "Menaces, vulnérabilités, contrôle d’accès, chiffrement et réponse aux incidents.",
    "it-cloud/privacy-compliance":
      "Données personnelles, consentement, conservation, audits et exigences réglementaires.",
    "it-cloud/solution-architecture": "Besoins, options d’architecture, intégrations, dimensionnement et compromis.",
    "it-cloud/implementation-support": "Plans de déploiement, configuration, recette, formation et passation.",
    "it-cloud/java-development": "JVM, classes, interfaces, génériques, exceptions, Spring, Maven et concurrence.",
    "it-cloud/python-development":
      "Paquets, environnements virtuels, annotations de type, décorateurs, code asynchrone, tests et bibliothèques de données.",
    "it-cloud/javascript-typescript-development":
      "Types, modules, promesses, async/await, paquets npm, bundling et Node.js.",
    "it-cloud/cpp-development":
      "Pointeurs, gestion de la mémoire, templates, bibliothèque standard, compilateurs et comportement indéfini.",
    "it-cloud/frontend-web-development":
      "Composants, état, routage, mise en page CSS, accessibilité, compatibilité des navigateurs et performances.",
    "it-cloud/mobile-development":
      "Applications iOS et Android, publication sur les stores, notifications push, usage hors ligne et rapports de plantage.",
    "retail-ecommerce/inventory": "Niveaux de stock, SKU, réassort, inventaires, démarque et ruptures.",
    "retail-ecommerce/store-operations":
      "Effectifs en magasin, merchandising, encaissement, fréquentation, objectifs de vente et horaires d’ouverture.",
    "retail-ecommerce/fulfillment":
      "Préparation, emballage, expédition, livraison du dernier kilomètre, retours et suivi.",
    "retail-ecommerce/marketing-campaign":
      "Promotions, coupons, ventes flash, trafic, conversion et résultats de campagne.",
    "retail-ecommerce/customer-service":
      "Questions sur les commandes, remboursements, échanges, réclamations, avis et service après-vente.",
    "retail-ecommerce/category-management":
      "Assortiment, prix, marges, fournisseurs, linéaire et performance de la catégorie.",
    "energy-power/new-energy":
      "Solaire, éolien, puissance installée, production, écrêtement et raccordement au réseau.",
    "energy-power/storage": "Batteries, capacité, charge et décharge, état de charge, cycles et sécurité.",
    "energy-power/trading": "Marchés spot et à terme, offres, prix d’équilibre, règlement et écarts.",
    "energy-power/grid-dispatch": "Charge, fréquence, ordres d’appel, réserves, coupures et stabilité du réseau.",
    "energy-power/maintenance":
      "Inspections, pannes, plans de maintenance, pièces de rechange, arrêts et ordres de travail.",
    "energy-power/project-delivery":
      "Travaux sur site, installation des équipements, mise en service, raccordement et réception.",
    "energy-power/carbon-management":
      "Émissions, comptabilité carbone, crédits carbone, objectifs de réduction et reporting.",
    "manufacturing-supply-chain/procurement-logistics":
      "Bons de commande, devis, délais, flux entrants, douane et conditions de livraison.",
    "manufacturing-supply-chain/supplier-management":
      "Sélection des fournisseurs, audits, performance, contrats et sources alternatives.",
    "manufacturing-supply-chain/production-planning":
      "Prévisions de la demande, ordonnancement, capacité, matières et changements de série.",
    "manufacturing-supply-chain/quality":
      "Contrôles, défauts, non-conformités, causes profondes, actions correctives et certifications.",
    "manufacturing-supply-chain/equipment-maintenance":
      "Maintenance préventive, pannes, pièces de rechange, disponibilité et TRS.",
    "finance-insurance/retail-banking":
      "Comptes, dépôts, prêts, cartes, crédits immobiliers et vérification des clients.",
    "finance-insurance/corporate-banking":
      "Lignes de crédit, financement du commerce, gestion de trésorerie, prêts syndiqués et covenants.",
    "finance-insurance/investment-management":
      "Portefeuilles, allocation d’actifs, rendements, risque, fonds et due diligence.",
    "finance-insurance/fintech-payments":
      "Moyens de paiement, acquisition, règlement, portefeuilles électroniques, contrôle de la fraude et API.",
    "finance-insurance/claims-underwriting":
      "Évaluation des risques, primes, conditions du contrat, sinistres, expertise et indemnisation.",
    "finance-insurance/risk-compliance":
      "Risques de crédit et de marché, lutte anti-blanchiment, KYC, contrôle interne et régulateurs.",
    "education-training/classroom-teaching": "Cours, devoirs, questions en classe, évaluation et retours.",
    "education-training/online-learning":
      "Cours en ligne, classes en direct, plateformes d’apprentissage, progression et certificats.",
    "education-training/admissions":
      "Formations, conditions d’admission, candidatures, frais de scolarité, bourses et dates limites.",
    "education-training/corporate-training":
      "Besoins de formation, cours, formateurs, parcours d’apprentissage et évaluation.",
    "professional-services/legal-contract":
      "Clauses, obligations, garanties, indemnisations, litiges et droit applicable.",
    "professional-services/compliance-review":
      "Réglementation, politiques internes, constats de revue, mesures correctives et validations.",
    "professional-services/management-consulting":
      "Diagnostic, stratégie, modèles opérationnels, recommandations et feuilles de route.",
    "professional-services/audit-tax":
      "États financiers, procédures d’audit, déclarations fiscales, déductions et prix de transfert.",
    "construction-realestate/project-management":
      "Plannings, budgets, entreprises, sécurité sur le chantier, avenants et livraison.",
    "construction-realestate/design-engineering":
      "Plans, structure, lots techniques, spécifications, BIM et revues de conception.",
    "construction-realestate/property-sales": "Annonces, visites, plans, prix, acomptes et contrats de vente.",
    "construction-realestate/facility-management":
      "Entretien des bâtiments, consommation d’énergie, sûreté, nettoyage, locataires et demandes d’intervention.",
    "logistics-mobility/freight-forwarding":
      "Réservations, fret maritime et aérien, connaissements, dédouanement et Incoterms.",
    "logistics-mobility/warehouse-transport":
      "Réception, stockage, préparation, expédition, tournées et transporteurs.",
    "logistics-mobility/fleet-operations": "Véhicules, conducteurs, itinéraires, carburant, entretien et télématique.",
    "logistics-mobility/aviation-rail":
      "Vols, trains, horaires, assistance en escale, sécurité et service aux voyageurs.",
    "media-advertising/performance-marketing":
      "Campagnes publicitaires, ciblage, enchères, taux de clic, conversion et ROI.",
    "media-advertising/brand-campaign":
      "Positionnement de marque, concepts créatifs, plans médias, lancements et notoriété.",
    "media-advertising/content-production": "Scénarios, tournage, montage, postproduction, plannings et validations.",
    "media-advertising/social-community":
      "Publications sociales, abonnés, engagement, influenceurs, modération et événements communautaires.",
    "travel-hospitality/hotel-operations":
      "Réservations, enregistrement, chambres, ménage, taux d’occupation et service client.",
    "travel-hospitality/travel-planning": "Itinéraires, forfaits, vols, hébergement, visas et réservations.",
    "travel-hospitality/event-management":
      "Lieux, salons, inscriptions, programmes, prestataires et coordination sur place.",
    "public-sector/government-service":
      "Services publics, démarches, autorisations, conditions d’éligibilité et canaux d’accueil.",
    "public-sector/public-policy": "Objectifs politiques, consultations, réglementation, mise en œuvre et évaluation.",
    "public-sector/nonprofit-program":
      "Projets solidaires, donateurs, subventions, bénévoles, bénéficiaires et rapports d’impact.",
    "public-sector/emergency-management":
      "Préparation, alertes, intervention, évacuation, coordination et reconstruction.",
    "automotive-mobility/vehicle-engineering":
      "Plateformes de véhicules, groupes motopropulseurs, châssis, essais, validation et homologation.",
    "automotive-mobility/smart-cockpit":
      "Infodivertissement, écrans, assistants vocaux, connectivité et applications embarquées.",
    "automotive-mobility/autonomous-driving":
      "Aide à la conduite, capteurs, perception, planification, simulation et sécurité.",
    "automotive-mobility/after-sales-service":
      "Entretien, réparations, garantie, pièces détachées, rappels et service en concession.",
  },
  pt: {
    "general/business-meeting": "Pautas, posições, acompanhamentos e decisões em conversas de negócios.",
    "general/sales-negotiation": "Preços, descontos, condições, objeções e fechamento.",
    "general/customer-meeting": "Necessidades, feedback, expectativas e próximos passos com clientes.",
    "general/partner-channel":
      "Programas de parceiros, revendedores, margens de canal, venda conjunta e registro de oportunidades.",
    "general/commercial-contract":
      "Condições contratuais, cláusulas de preço, responsabilidade, pagamento, renovação e rescisão.",
    "general/qbr-renewal":
      "Revisões trimestrais de negócios, uso e valor, renovações, vendas adicionais e risco de cancelamento.",
    "general/self-introduction": "Formação, experiência, pontos fortes, função atual e objetivos de carreira.",
    "general/behavioral-interview": "Situações passadas, tarefas, ações, resultados, trabalho em equipe e conflitos.",
    "general/technical-interview":
      "Exercícios de programação, design de sistemas, algoritmos, compensações e profundidade técnica.",
    "general/case-interview": "Casos de negócios, estruturação, estimativa de mercado, hipóteses e recomendações.",
    "general/compensation-offer":
      "Salário, bônus, participação acionária, benefícios, data de início e negociação da oferta.",
    "general/onboarding": "Primeiros dias, contas e acessos, apresentação da equipe, políticas internas e treinamento.",
    "general/project-kickoff": "Objetivos, escopo, papéis, cronograma e acordos de trabalho.",
    "general/weekly-sync": "Progresso, bloqueios, prioridades e itens de ação.",
    "general/milestone-risk": "Marcos, dependências, atrasos, riscos, mitigações e escalonamentos.",
    "general/retrospective": "O que deu certo, o que melhorar, causas raiz e ações de acompanhamento.",
    "general/cross-functional-sync":
      "Objetivos comuns, passagens de trabalho, dependências, responsabilidades e alinhamento entre equipes.",
    "general/product-demo":
      "Funcionalidades, fluxos de trabalho, casos de uso, benefícios e perguntas durante a demonstração.",
    "general/solution-presentation": "Desafios do cliente, solução proposta, arquitetura, valor e próximos passos.",
    "general/training-workshop":
      "Objetivos de aprendizagem, exercícios, trabalho em grupo, exemplos e principais lições.",
    "general/customer-support": "Chamados, diagnóstico, soluções alternativas, níveis de serviço e resolução.",
    "general/incident-communication": "Interrupções, impacto, atualizações de status, causa raiz e recuperação.",
    "general/escalation": "Caminhos de escalonamento, prioridade, urgência, responsáveis e compromissos de resolução.",
    "general/performance-feedback": "Metas, conquistas, pontos fortes, pontos a desenvolver e avaliações.",
    "general/okr-planning": "Objetivos, resultados-chave, metas, alinhamento e acompanhamento do progresso.",
    "general/one-on-one": "Conversa de acompanhamento, carga de trabalho, crescimento na carreira, feedback e apoio.",
    "it-cloud/devops-sre": "Pipelines, monitoramento, alertas, incidentes, plantão, SLOs e capacidade.",
    "it-cloud/data-ai-platform": "Pipelines de dados, data warehouses, treinamento de modelos, inferência e avaliação.",
    "it-cloud/database": "Esquemas, índices, transações, replicação, backups e migrações.",
    "it-cloud/cybersecurity": "Ameaças, vulnerabilidades, controle de acesso, criptografia e resposta a incidentes.",
    "it-cloud/privacy-compliance": "Dados pessoais, consentimento, retenção, auditorias e requisitos regulatórios.",
    "it-cloud/solution-architecture": "Requisitos, opções de arquitetura, integrações, dimensionamento e compensações.",
    "it-cloud/implementation-support": "Planos de implantação, configuração, aceite, treinamento e transição.",
    "it-cloud/java-development": "JVM, classes, interfaces, genéricos, exceções, Spring, Maven e concorrência.",
    "it-cloud/python-development":
      "Pacotes, ambientes virtuais, anotações de tipo, decoradores, código assíncrono, testes e bibliotecas de dados.",
    "it-cloud/javascript-typescript-development":
      "Tipos, módulos, promises, async/await, pacotes npm, empacotamento e Node.js.",
    "it-cloud/cpp-development":
      "Ponteiros, gerenciamento de memória, templates, biblioteca padrão, compiladores e comportamento indefinido.",
    "it-cloud/frontend-web-development":
      "Componentes, estado, roteamento, layout CSS, acessibilidade, compatibilidade entre navegadores e desempenho.",
    "it-cloud/mobile-development":
      "Apps iOS e Android, publicação nas lojas, notificações push, uso offline e relatórios de falhas.",
    "retail-ecommerce/inventory": "Níveis de estoque, SKUs, reposição, inventários, perdas e rupturas.",
    "retail-ecommerce/store-operations":
      "Escala da equipe, exposição, ponto de venda, fluxo de clientes, metas de vendas e horário de funcionamento.",
    "retail-ecommerce/fulfillment":
      "Separação, embalagem, expedição, entrega de última milha, devoluções e rastreamento.",
    "retail-ecommerce/marketing-campaign":
      "Promoções, cupons, ofertas relâmpago, tráfego, conversão e resultados de campanha.",
    "retail-ecommerce/customer-service":
      "Dúvidas sobre pedidos, reembolsos, trocas, reclamações, avaliações e pós-venda.",
    "retail-ecommerce/category-management":
      "Sortimento, preços, margens, fornecedores, espaço de gôndola e desempenho da categoria.",
    "energy-power/new-energy": "Solar, eólica, capacidade instalada, geração, cortes de geração e conexão à rede.",
    "energy-power/storage": "Baterias, capacidade, carga e descarga, estado de carga, ciclos e segurança.",
    "energy-power/trading": "Mercados à vista e de contratos, lances, preços de liquidação, apuração e desvios.",
    "energy-power/grid-dispatch":
      "Carga, frequência, ordens de despacho, reservas, interrupções e estabilidade da rede.",
    "energy-power/maintenance":
      "Inspeções, falhas, planos de manutenção, peças de reposição, paradas e ordens de serviço.",
    "energy-power/project-delivery": "Obras, instalação de equipamentos, comissionamento, conexão à rede e aceite.",
    "energy-power/carbon-management":
      "Emissões, contabilidade de carbono, créditos de carbono, metas de redução e relatórios.",
    "manufacturing-supply-chain/procurement-logistics":
      "Pedidos de compra, cotações, prazos de entrega, remessas de entrada, alfândega e condições de entrega.",
    "manufacturing-supply-chain/supplier-management":
      "Seleção de fornecedores, auditorias, desempenho, contratos e fontes alternativas.",
    "manufacturing-supply-chain/production-planning":
      "Previsão de demanda, programação da produção, capacidade, materiais e trocas de linha.",
    "manufacturing-supply-chain/quality":
      "Inspeções, defeitos, não conformidades, causas raiz, ações corretivas e certificações.",
    "manufacturing-supply-chain/equipment-maintenance":
      "Manutenção preventiva, quebras, peças de reposição, disponibilidade e OEE.",
    "finance-insurance/retail-banking":
      "Contas, depósitos, empréstimos, cartões, financiamento imobiliário e verificação de clientes.",
    "finance-insurance/corporate-banking":
      "Linhas de crédito, financiamento ao comércio exterior, gestão de caixa, empréstimos sindicalizados e covenants.",
    "finance-insurance/investment-management":
      "Carteiras, alocação de ativos, retornos, risco, fundos e due diligence.",
    "finance-insurance/fintech-payments":
      "Meios de pagamento, credenciamento, liquidação, carteiras digitais, prevenção a fraudes e APIs.",
    "finance-insurance/claims-underwriting":
      "Avaliação de riscos, prêmios, condições da apólice, sinistros, regulação e indenizações.",
    "finance-insurance/risk-compliance":
      "Risco de crédito e de mercado, prevenção à lavagem de dinheiro, KYC, controles internos e reguladores.",
    "education-training/classroom-teaching": "Aulas, tarefas, perguntas em sala, avaliação e feedback.",
    "education-training/online-learning":
      "Cursos online, aulas ao vivo, plataformas de aprendizagem, progresso e certificados.",
    "education-training/admissions": "Programas, requisitos de admissão, inscrições, mensalidades, bolsas e prazos.",
    "education-training/corporate-training":
      "Necessidades de treinamento, cursos, instrutores, trilhas de aprendizagem e avaliação.",
    "professional-services/legal-contract": "Cláusulas, obrigações, garantias, indenizações, disputas e lei aplicável.",
    "professional-services/compliance-review":
      "Regulamentos, políticas internas, apontamentos da revisão, correções e aprovações.",
    "professional-services/management-consulting":
      "Diagnóstico, estratégia, modelos operacionais, recomendações e roteiros de implementação.",
    "professional-services/audit-tax":
      "Demonstrações financeiras, procedimentos de auditoria, declarações fiscais, deduções e preços de transferência.",
    "construction-realestate/project-management":
      "Cronogramas, orçamentos, empreiteiras, segurança na obra, aditivos e entrega.",
    "construction-realestate/design-engineering":
      "Plantas, estruturas, instalações prediais, especificações, BIM e revisões de projeto.",
    "construction-realestate/property-sales":
      "Anúncios de imóveis, visitas, plantas, preços, sinal e contratos de compra e venda.",
    "construction-realestate/facility-management":
      "Manutenção predial, consumo de energia, segurança, limpeza, locatários e pedidos de reparo.",
    "logistics-mobility/freight-forwarding":
      "Reservas, frete marítimo e aéreo, conhecimentos de embarque, desembaraço aduaneiro e Incoterms.",
    "logistics-mobility/warehouse-transport":
      "Recebimento, armazenagem, separação, expedição, rotas e transportadoras.",
    "logistics-mobility/fleet-operations": "Veículos, motoristas, rotas, combustível, manutenção e telemetria.",
    "logistics-mobility/aviation-rail":
      "Voos, trens, horários, serviços em solo, segurança e atendimento ao passageiro.",
    "media-advertising/performance-marketing":
      "Campanhas de anúncios, segmentação, lances, taxa de cliques, conversão e ROI.",
    "media-advertising/brand-campaign":
      "Posicionamento de marca, conceitos criativos, planos de mídia, lançamentos e reconhecimento de marca.",
    "media-advertising/content-production": "Roteiros, filmagem, edição, pós-produção, cronogramas e aprovações.",
    "media-advertising/social-community":
      "Publicações em redes sociais, seguidores, engajamento, influenciadores, moderação e eventos da comunidade.",
    "travel-hospitality/hotel-operations":
      "Reservas, check-in, quartos, governança, taxa de ocupação e atendimento ao hóspede.",
    "travel-hospitality/travel-planning": "Roteiros, pacotes turísticos, voos, hospedagem, vistos e reservas.",
    "travel-hospitality/event-management":
      "Locais, feiras, inscrições, programação, fornecedores e coordenação no local.",
    "public-sector/government-service":
      "Serviços públicos, solicitações, licenças, critérios de elegibilidade e canais de atendimento.",
    "public-sector/public-policy":
      "Objetivos de políticas, consultas públicas, regulamentação, implementação e avaliação.",
    "public-sector/nonprofit-program":
      "Projetos sociais, doadores, financiamentos, voluntários, beneficiários e relatórios de impacto.",
    "public-sector/emergency-management": "Preparação, alertas, resposta, evacuação, coordenação e recuperação.",
    "automotive-mobility/vehicle-engineering":
      "Plataformas de veículos, trens de força, chassis, testes, validação e homologação.",
    "automotive-mobility/smart-cockpit":
      "Infoentretenimento, telas, assistentes de voz, conectividade e apps do veículo.",
    "automotive-mobility/autonomous-driving":
      "Assistência ao motorista, sensores, percepção, planejamento, simulação e segurança.",
    "automotive-mobility/after-sales-service":
      "Revisões, reparos, garantia, peças de reposição, recalls e serviço de concessionária.",
  },
};
